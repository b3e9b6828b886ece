// Test helper: plays the window's main loop on the test's own thread. The
// dispatcher's wake hook only signals; `pump_until` runs the posted work here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "main_loop_dispatcher.h"

namespace lumenary::testing {

class TestLoop {
 public:
  TestLoop()
      : signal_(std::make_shared<Signal>()), dispatcher_([signal = signal_] {
          std::lock_guard lock(signal->mutex);
          signal->woken = true;
          signal->changed.notify_all();
        }) {}

  MainLoopDispatcher& dispatcher() { return dispatcher_; }

  // Runs posted work until `done` holds or the time limit passes.
  bool pump_until(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      {
        std::unique_lock lock(signal_->mutex);
        signal_->changed.wait_until(
            lock,
            std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)),
            [&] { return signal_->woken; });
        signal_->woken = false;
      }
      dispatcher_.run_pending();
      if (std::chrono::steady_clock::now() > deadline) return done();
    }
    return true;
  }

 private:
  struct Signal {
    std::mutex mutex;
    std::condition_variable changed;
    bool woken = false;
  };
  std::shared_ptr<Signal> signal_;
  MainLoopDispatcher dispatcher_;
};

}  // namespace lumenary::testing
