// A descriptor that a poll() loop can wait on beside its own: it becomes
// readable once notified and stays readable (nobody drains it), so every
// waiter sees it. Close-on-exec, never inherited by children. `notify` is safe
// from any thread. Backed by an eventfd on Linux; a pipe would do elsewhere.
#pragma once

namespace lumenary {

class WakeDescriptor {
 public:
  WakeDescriptor();
  ~WakeDescriptor();
  WakeDescriptor(const WakeDescriptor&) = delete;
  WakeDescriptor& operator=(const WakeDescriptor&) = delete;

  void notify();

  // The end to poll for POLLIN; -1 when the descriptor could not be created.
  int fd() const { return read_fd_; }

 private:
  int read_fd_ = -1;
  int write_fd_ = -1;  // the same descriptor as read_fd_ where the system has one for both
};

}  // namespace lumenary
