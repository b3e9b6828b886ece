// The operating-system seams: the wake descriptor a poll() loop waits on, and
// the running executable's path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

#include "os/self_path.h"
#include "os/wake_descriptor.h"

namespace lumenary {
namespace {

bool readable(int fd, int timeout_ms) {
  pollfd entry{fd, POLLIN, 0};
  return ::poll(&entry, 1, timeout_ms) == 1 && (entry.revents & POLLIN) != 0;
}

TEST(WakeDescriptor, BecomesReadableOnNotifyAndStaysReadableForEveryWaiter) {
  WakeDescriptor wake;
  ASSERT_GE(wake.fd(), 0);
  EXPECT_FALSE(readable(wake.fd(), 0));
  std::thread notifier([&] { wake.notify(); });
  EXPECT_TRUE(readable(wake.fd(), 5000));
  notifier.join();
  wake.notify();  // a second notify changes nothing
  EXPECT_TRUE(readable(wake.fd(), 0));
  EXPECT_TRUE(readable(wake.fd(), 0));
}

TEST(WakeDescriptor, IsNeverInheritedByChildren) {
  WakeDescriptor wake;
  ASSERT_GE(wake.fd(), 0);
  EXPECT_NE(::fcntl(wake.fd(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(RunningExecutable, NamesThisTestBinary) {
  auto path = running_executable();
  ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(path));
  EXPECT_TRUE(std::get<std::filesystem::path>(path).is_absolute());
  EXPECT_EQ(std::get<std::filesystem::path>(path).filename(), "common_tests");
}

}  // namespace
}  // namespace lumenary
