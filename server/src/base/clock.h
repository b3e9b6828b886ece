// Time helpers: the server works in milliseconds since the epoch and writes
// timestamps as RFC 3339 text in UTC with milliseconds ("2024-02-29T12:00:00.123Z").
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace lumenary::server {

using Clock = std::function<int64_t()>;

int64_t systemNowMs();
std::string formatTimestamp(int64_t epoch_ms);

}  // namespace lumenary::server
