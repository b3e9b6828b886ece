/*
 * Reads the system clock and formats epoch milliseconds as UTC text.
 */
#include "base/clock.h"

#include <chrono>
#include <cstdio>
#include <ctime>

namespace lumenary::server {

int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string formatTimestamp(int64_t epoch_ms) {
  std::time_t seconds = static_cast<std::time_t>(epoch_ms / 1000);
  int millis = static_cast<int>(epoch_ms % 1000);
  // Division truncates toward zero, so times before 1970 need a borrow: -1 gives second 0 and -1
  // ms, corrected to second -1 and 999 ms, or 23:59:59.999.
  if (millis < 0) {
    millis += 1000;
    seconds -= 1;
  }
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

}  // namespace lumenary::server
