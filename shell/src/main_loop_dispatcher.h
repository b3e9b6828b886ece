// The one way to hand work to the window's main loop from any thread.
//
// The application creates one dispatcher on its main thread and gives the
// platform loop a `wake` hook that makes the loop call `run_pending` soon (on
// GTK an idle source; `wake` never runs work itself). Work posted after
// `close` (the loop has ended) is dropped, never run on the posting thread: a
// reply to the page must not reach WebKit or JavaScriptCore from a worker.
// Dropped work is destroyed on the thread that posted it, so posted closures
// capture only plain data and raw handles, never objects whose destructor
// touches the window system.
//
// `run_pending` and `close` check that they run on the main thread and end the
// process with a message otherwise; platform code calls `require_main_thread`
// before WebKit calls made on behalf of other threads.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace lumenary {

class MainLoopDispatcher {
 public:
  using Work = std::function<void()>;

  // Captures the calling thread as the main thread.
  explicit MainLoopDispatcher(std::function<void()> wake);
  MainLoopDispatcher(const MainLoopDispatcher&) = delete;
  MainLoopDispatcher& operator=(const MainLoopDispatcher&) = delete;

  // Any thread. Returns false (and drops `work`) once the dispatcher is closed.
  bool post(Work work);

  // Main thread: runs the work posted so far, in posting order.
  void run_pending();

  // Main thread: no work runs after this; what is still queued is dropped.
  void close();
  bool closed() const;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread_; }

  // Ends the process with a message naming `what` unless on the main thread.
  void require_main_thread(const char* what) const;

 private:
  const std::thread::id main_thread_;
  const std::function<void()> wake_;
  mutable std::mutex mutex_;
  std::deque<Work> queue_;     // guarded by mutex_
  bool wake_pending_ = false;  // guarded by mutex_
  bool closed_ = false;        // guarded by mutex_
};

}  // namespace lumenary
