/*
 * Pairs a one-way atomic flag with an eventfd: raising sets the flag before writing to the
 * descriptor, so a waiter woken by poll() also finds the flag set.
 */
#include "stop_signal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

namespace lumenary {

StopSignal::StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

StopSignal::~StopSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void StopSignal::raise() {
  // Only the first raise gets past here, so the eventfd is written at most once.
  if (raised_.exchange(true)) return;
  if (fd_ >= 0) {
    const eventfd_t one = 1;
    // Never read back: the descriptor stays readable for every waiter.
    (void)::write(fd_, &one, sizeof(one));
  }
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  if (raised()) return true;
  if (fd_ < 0) return false;
  pollfd entry{fd_, POLLIN, 0};
  // The deadline is fixed once, so polls interrupted by signals don't lengthen the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return raised();
    const int result = ::poll(&entry, 1, static_cast<int>(left.count()));
    if (result > 0 || raised()) return true;
    if (result < 0 && errno != EINTR) return raised();
  }
}

}  // namespace lumenary
