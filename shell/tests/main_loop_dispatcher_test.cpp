// The main-loop dispatcher: work posted from any thread runs on the main
// thread in order; once closed, posts are dropped, never run elsewhere; and
// main-thread-only calls made from another thread end the process.
#include "main_loop_dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "test_loop.h"

namespace lumenary {
namespace {

TEST(MainLoopDispatcher, RunsWorkFromOtherThreadsOnTheMainThreadInOrder) {
  testing::TestLoop loop;
  const auto main_thread = std::this_thread::get_id();
  // This and the flag below need no lock, because the posted work that writes them is expected to
  // run on this thread.
  std::vector<int> order;
  bool all_on_main = true;
  std::thread poster([&] {
    for (int index = 0; index < 100; ++index) {
      EXPECT_TRUE(loop.dispatcher().post([&, index] {
        all_on_main = all_on_main && std::this_thread::get_id() == main_thread;
        order.push_back(index);
      }));
    }
  });
  // All 100 items are queued before the loop is first pumped.
  poster.join();
  ASSERT_TRUE(loop.pump_until([&] { return order.size() == 100; }));
  EXPECT_TRUE(all_on_main);
  for (int index = 0; index < 100; ++index) EXPECT_EQ(order[index], index);
}

TEST(MainLoopDispatcher, WakesTheLoopOncePerBatch) {
  std::atomic<int> wakes{0};
  MainLoopDispatcher dispatcher([&] { ++wakes; });
  for (int index = 0; index < 5; ++index) dispatcher.post([] {});
  // Only the first post into an empty queue wakes the loop; the other four join the same batch.
  // Running the batch makes the next post wake it again, hence 2 below.
  EXPECT_EQ(wakes, 1);
  dispatcher.run_pending();
  dispatcher.post([] {});
  EXPECT_EQ(wakes, 2);
}

TEST(MainLoopDispatcher, WorkPostedAfterCloseIsDroppedNotRunOnThePostingThread) {
  MainLoopDispatcher dispatcher([] {});
  std::atomic<int> ran{0};
  dispatcher.post([&] { ++ran; });  // queued before the end: dropped too
  dispatcher.close();
  EXPECT_TRUE(dispatcher.closed());
  std::thread late([&] { EXPECT_FALSE(dispatcher.post([&] { ++ran; })); });
  late.join();
  // Gives both items a last chance to run: the one queued before the close and the one refused
  // after it.
  dispatcher.run_pending();
  EXPECT_EQ(ran, 0);
}

TEST(MainLoopDispatcher, WorkThatEndsTheLoopDropsTheRestOfItsBatch) {
  MainLoopDispatcher dispatcher([] {});
  int ran = 0;
  dispatcher.post([&] {
    ++ran;
    // Closes from inside running work, when the second item is already part of the batch; ran must
    // stay at 1.
    dispatcher.close();
  });
  dispatcher.post([&] { ++ran; });
  dispatcher.run_pending();
  EXPECT_EQ(ran, 1);
}

TEST(MainLoopDispatcherDeathTest, MainThreadWorkOnAnotherThreadEndsTheProcess) {
  // This style runs the test binary afresh for each death check instead of continuing in a bare
  // fork, which matters because the checked statements start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Created on the test's thread, which therefore counts as the main one for the checks below.
  MainLoopDispatcher dispatcher([] {});
  EXPECT_DEATH(
      {
        std::thread other([&] { dispatcher.run_pending(); });
        other.join();
      },
      "posted main-loop work ran off the main thread");
  EXPECT_DEATH(
      {
        std::thread other([&] { dispatcher.require_main_thread("a bridge reply"); });
        other.join();
      },
      "a bridge reply ran off the main thread");
  dispatcher.require_main_thread("the test's own thread");  // returns
}

}  // namespace
}  // namespace lumenary
