/*
 * Writes timestamped lines to stderr when their level passes a process-wide threshold.
 */
#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <string>

#include "base/clock.h"

namespace lumenary::server {
namespace {
// Atomic, so the level can be changed while other threads log.
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};

const char* levelName(LogLevel level) {
  switch (level) {
    case LogLevel::kError:
      return "error";
    case LogLevel::kWarn:
      return "warn";
    case LogLevel::kInfo:
      return "info";
    case LogLevel::kDebug:
      return "debug";
  }
  return "info";
}
}  // namespace

void setLogLevel(LogLevel level) { g_level = static_cast<int>(level); }

// Accepts exactly the lowercase names that levelName prints; on failure the caller's level is left
// untouched.
bool parseLogLevel(std::string_view text, LogLevel& level) {
  for (LogLevel candidate :
       {LogLevel::kError, LogLevel::kWarn, LogLevel::kInfo, LogLevel::kDebug}) {
    if (text == levelName(candidate)) {
      level = candidate;
      return true;
    }
  }
  return false;
}

void logLine(LogLevel level, std::string_view text) {
  // Higher numbers are more detailed, so at kInfo (2) a kDebug (3) line is dropped.
  if (static_cast<int>(level) > g_level.load()) return;
  std::string line =
      formatTimestamp(systemNowMs()) + " " + levelName(level) + " " + std::string(text) + "\n";
  // The line goes out in one call, which helps keep it whole.
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace lumenary::server
