// A one-way stop signal for blocking work on other threads (the sign-in wait,
// a running sidecar). Once raised it stays raised. `fd` becomes readable when
// the signal is raised, so a poll() loop can wait on it beside its own
// descriptors. Safe to use from any thread.
#pragma once

#include <atomic>
#include <chrono>

namespace lumenary {

class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal&) = delete;
  StopSignal& operator=(const StopSignal&) = delete;

  void raise();
  bool raised() const { return raised_.load(); }

  // Readable once raised (close-on-exec, never inherited by children).
  int fd() const { return fd_; }

  // Waits up to `timeout`; true when the signal is (or becomes) raised.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  int fd_ = -1;
  std::atomic<bool> raised_{false};
};

}  // namespace lumenary
