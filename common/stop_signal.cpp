#include "stop_signal.h"

#include <poll.h>

#include <cerrno>

namespace lumenary {

StopSignal::StopSignal() = default;
StopSignal::~StopSignal() = default;

void StopSignal::raise() {
  if (raised_.exchange(true)) return;
  wake_.notify();
}

bool StopSignal::wait_for(std::chrono::milliseconds timeout) const {
  if (raised()) return true;
  if (fd() < 0) return false;
  pollfd entry{fd(), POLLIN, 0};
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
