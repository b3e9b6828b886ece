/*
 * Submits 50 jobs to one worker and checks that they run singly, in submission order and on a
 * thread other than the caller's.
 */
#include "serial_worker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace lumenary {
namespace {

TEST(SerialWorker, RunsJobsOneAtATimeInSubmissionOrderOffTheCallingThread) {
  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<bool> overlapped{false};
  std::promise<void> done;
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> ran_on_caller{false};
  {
    SerialWorker worker;
    for (int i = 0; i < 50; ++i) {
      worker.submit([&, i] {
        if (running.fetch_add(1) != 0) overlapped = true;
        if (std::this_thread::get_id() == caller) ran_on_caller = true;
        // Jobs 0, 7, 14 and so on take longer, giving later jobs a chance to overtake if they ran
        // in parallel.
        if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        {
          std::lock_guard lock(mutex);
          order.push_back(i);
        }
        running.fetch_sub(1);
        if (i == 49) done.set_value();
      });
    }
    // Job 49 signals last, so the order is complete once this returns.
    done.get_future().wait();
  }
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(ran_on_caller);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i);
}

}  // namespace
}  // namespace lumenary
