// SerialWorker runs submitted jobs one at a time, in submission order, on one
// background thread. Shell commands run here so a long command (the 300-second
// sign-in wait) never blocks the window's main loop. Results are handed back by
// the job itself (the platform layer posts them to the main loop).
//
// `submit` is safe from any thread. The destructor finishes the job in progress,
// drops the ones still queued and joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace lumenary {

class SerialWorker {
 public:
  SerialWorker();
  ~SerialWorker();
  SerialWorker(const SerialWorker&) = delete;
  SerialWorker& operator=(const SerialWorker&) = delete;

  void submit(std::function<void()> job);

 private:
  void loop();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace lumenary
