// Minimal leveled logging to stderr. Callers never pass tokens, codes, keys
// or message text: request lines are logged by method and path only.
#pragma once

#include <string_view>

namespace lumenary::server {

enum class LogLevel { kError = 0, kWarn = 1, kInfo = 2, kDebug = 3 };

void setLogLevel(LogLevel level);
bool parseLogLevel(std::string_view text, LogLevel& level);
void logLine(LogLevel level, std::string_view text);

}  // namespace lumenary::server
