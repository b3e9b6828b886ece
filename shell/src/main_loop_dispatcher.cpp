/*
 * Carries closures from other threads to the main thread through one queue. `post` fills it and
 * requests a wake, `run_pending` empties it, and `close` refuses later work. The mutex is released
 * before wake_ or any work is called.
 */
#include "main_loop_dispatcher.h"

#include <cstdio>
#include <cstdlib>

namespace lumenary {

MainLoopDispatcher::MainLoopDispatcher(std::function<void()> wake)
    : main_thread_(std::this_thread::get_id()), wake_(std::move(wake)) {}

bool MainLoopDispatcher::post(Work work) {
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(work));
    // Three posts before the next `run_pending` cause one wake_ call.
    if (!wake_pending_) wake = wake_pending_ = true;
  }
  if (wake && wake_) wake_();
  return true;
}

void MainLoopDispatcher::run_pending() {
  require_main_thread("posted main-loop work");
  std::deque<Work> batch;
  {
    std::lock_guard lock(mutex_);
    wake_pending_ = false;
    if (closed_) return;
    batch.swap(queue_);
  }
  for (auto& work : batch) {
    if (closed()) return;  // a job ended the loop: the rest is dropped
    work();
  }
}

void MainLoopDispatcher::close() {
  require_main_thread("closing the main-loop dispatcher");
  // Declared outside the locked block, so the dropped closures are destroyed after the mutex is
  // released.
  std::deque<Work> dropped;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(queue_);
  }
}

bool MainLoopDispatcher::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void MainLoopDispatcher::require_main_thread(const char* what) const {
  if (on_main_thread()) return;
  std::fprintf(stderr, "lumenary: %s ran off the main thread\n", what);
  std::fflush(stderr);
  std::abort();
}

}  // namespace lumenary
