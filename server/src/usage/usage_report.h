// The usage report of GET /usage: a period in the user's local time cut into
// hour, day or month buckets, with totals, a timeline, breakdowns by workload,
// subsystem, source, model and provider, and the most recent calls.
//
// The client sends the period's start (`since`, a local midnight as UTC) and
// its time zone's offset now. Bucket boundaries are local midnights (or local
// first days of months): exact when the offset did not change within the
// period; across a daylight-saving change each boundary is taken at the later
// of the two offsets' midnights, so a bucket always starts inside its own
// local day, at most the size of the change late. Hour buckets are plain
// hours from `since`. Pure computation plus one read of the usage rows.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.h"

namespace lumenary::server {

struct UsagePeriod {
  std::string range;   // "today", "7d", "30d", "12m" or "all"
  std::string bucket;  // "hour", "day" or "month"
  int64_t start = 0;   // ms since the epoch; the first bucket starts here
  int64_t end = 0;     // the end of the bucket holding `now`
  // Bucket starts, ascending, from `start`; the last bucket ends at `end`.
  // Empty for "all": its buckets begin with the first recorded month.
  std::vector<int64_t> boundaries;
  int offset_minutes = 0;  // UTC minus local time, now
};

struct UsagePeriodResult {
  std::optional<UsagePeriod> period;
  std::string error;  // set when period is empty
};

// Query values as received (absent ones empty). `now` in ms since the epoch.
UsagePeriodResult usagePeriod(const std::string& range, const std::string& since,
                              const std::string& offset_minutes, int64_t now);

nlohmann::json usageReport(Database& db, const std::string& user_id, const UsagePeriod& period);

// "2024-03-31T22:00:00.000Z" (or with a numeric offset) → ms since the epoch.
std::optional<int64_t> parseTimestamp(const std::string& text);

}  // namespace lumenary::server
