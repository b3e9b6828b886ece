/*
 * Turns the query values of a usage request into a UTC interval with bucket starts, then reads one
 * user's rows in that interval and folds them into JSON. usagePeriod settles range, bucket size
 * and offsets and either returns a message or a period, which usageReport takes as it is. Offsets
 * are UTC minus local time in minutes, so they are added to get from local to UTC. For the range
 * "all" the bucket starts are left to usageReport, since they depend on the oldest stored row.
 */
#include "usage/usage_report.h"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <map>

#include "base/clock.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

constexpr int64_t kMinute = 60 * 1000;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr size_t kMaxBuckets = 1000;
constexpr size_t kRecentCalls = 50;

// Rounds toward negative infinity where plain division truncates toward zero, so instants before
// 1970 land in the right day: floorDiv(-1, 1440) is -1, while -1 / 1440 is 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Days since 1970-01-01 of a proleptic Gregorian date, and back (H. Hinnant's algorithms).
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, which puts the leap day at the end. 1970-01-01 becomes year
  // 1969, era 4, year of era 369 and day of year 306, so doe is 135080 and 584388 + 135080 -
  // 719468 gives 0.
  y -= m <= 2;
  const int64_t era = floorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

void civilFromDays(int64_t z, int64_t& y, int64_t& m, int64_t& d) {
  z += 719468;
  const int64_t era = floorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y = yoe + era * 400 + (m <= 2);
}

// The local day number of an instant, with UTC = local + offset.
int64_t localDay(int64_t t, int offset) { return floorDiv(t - offset * kMinute, kDay); }
// With offset 300 a local day starts at 05:00 UTC; with -120 it starts at 22:00 UTC on the day
// before.
int64_t midnight(int64_t day, int offset) { return day * kDay + offset * kMinute; }

// A local day's start under two offsets: the later one lies inside that day under either.
int64_t dayStart(int64_t day, int offset_a, int offset_b) {
  return std::max(midnight(day, offset_a), midnight(day, offset_b));
}

int64_t monthFirstDay(int64_t day, int64_t add_months) {
  int64_t y = 0, m = 0, d = 0;
  civilFromDays(day, y, m, d);
  // Months are numbered in one sequence so that a shift can cross years: March 2024 with -11 gives
  // 24290 - 11 = 24279, which is year 2023 with remainder 3, so April 2023.
  int64_t index = y * 12 + (m - 1) + add_months;
  return daysFromCivil(floorDiv(index, 12), index - floorDiv(index, 12) * 12 + 1, 1);
}

bool parseInt(const std::string& text, int64_t& out) {
  // from_chars takes no leading space or plus sign and reports overflow; comparing end rejects
  // leftovers such as the x in 60x. Empty text fails too.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

struct Totals {
  int64_t calls = 0, input = 0, output = 0, cache_read = 0, cache_write = 0;
  double cost = 0, lumenary = 0;
};

struct Row {
  std::string id;
  int64_t at = 0;
  std::string workload, subsystem, source, model, provider;
  Totals t;
};

void add(Totals& into, const Totals& row) {
  into.calls += row.calls;
  into.input += row.input;
  into.output += row.output;
  into.cache_read += row.cache_read;
  into.cache_write += row.cache_write;
  into.cost += row.cost;
  into.lumenary += row.lumenary;
}

json totalsJson(const Totals& t) {
  return json{{"calls", t.calls},
              {"inputTokens", t.input},
              {"outputTokens", t.output},
              {"cacheReadTokens", t.cache_read},
              {"cacheWriteTokens", t.cache_write},
              {"costUsd", t.cost},
              {"lumenaryCostUsd", t.lumenary},
              {"chargeableCostUsd", t.lumenary}};
}

json breakdown(const std::map<std::string, Totals>& groups) {
  std::vector<std::pair<std::string, Totals>> rows(groups.begin(), groups.end());
  // Highest cost first, then most calls. The map delivers its keys sorted, and the stable sort
  // keeps that order for full ties.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) {
    if (a.second.cost != b.second.cost) return a.second.cost > b.second.cost;
    return a.second.calls > b.second.calls;
  });
  json out = json::array();
  for (const auto& [key, totals] : rows) {
    json row = totalsJson(totals);
    row["key"] = key;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::optional<int64_t> parseTimestamp(const std::string& text) {
  // YYYY-MM-DDTHH:MM:SS[.fff…](Z|±HH:MM)
  if (text.size() < 20 || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  auto number = [&](size_t at, size_t length, int64_t& out) {
    // Digits are checked one by one because parseInt would accept a minus sign, as in -5.
    for (size_t i = at; i < at + length; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return parseInt(text.substr(at, length), out);
  };
  int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
  if (!number(0, 4, y) || !number(5, 2, mo) || !number(8, 2, d) || !number(11, 2, h) ||
      !number(14, 2, mi) || !number(17, 2, s)) {
    return std::nullopt;
  }
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
  size_t at = 19;
  int64_t ms = 0;
  if (at < text.size() && text[at] == '.') {
    size_t digits = 0;
    ++at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      if (digits < 3) ms = ms * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Pads short fractions to milliseconds, so .5 becomes 500; digits after the third were dropped
    // above.
    for (size_t i = digits; i < 3; ++i) ms *= 10;
  }
  int64_t zone_minutes = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    int64_t zh = 0, zm = 0;
    if (!number(at + 1, 2, zh) || !number(at + 4, 2, zm)) return std::nullopt;
    zone_minutes = (text[at] == '-' ? -1 : 1) * (zh * 60 + zm);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  const int64_t days = daysFromCivil(y, mo, d);
  // An ISO offset is local minus UTC and is therefore subtracted: 00:00+02:00 is 22:00 UTC the day
  // before. UsagePeriod counts its offset with the opposite sign.
  return days * kDay + h * kHour + mi * kMinute + s * 1000 + ms - zone_minutes * kMinute;
}

UsagePeriodResult usagePeriod(const std::string& range_text, const std::string& since_text,
                              const std::string& offset_text, int64_t now) {
  UsagePeriodResult result;
  UsagePeriod p;
  p.range = range_text.empty() ? "30d" : range_text;
  if (p.range != "today" && p.range != "7d" && p.range != "30d" && p.range != "12m") {
    p.range = "all";
  }
  p.bucket = p.range == "today" ? "hour" : (p.range == "7d" || p.range == "30d") ? "day" : "month";

  int64_t offset = 0;
  if (!offset_text.empty() && (!parseInt(offset_text, offset) || offset < -1440 || offset > 1440)) {
    result.error = "timezoneOffsetMinutes must be a whole number of minutes between -1440 and 1440";
    return result;
  }
  p.offset_minutes = static_cast<int>(offset);
  const int now_offset = p.offset_minutes;
  const int64_t today = localDay(now, now_offset);

  // A given since replaces the computed start for every range, "all" included; the range then
  // still sets the bucket size.
  if (!since_text.empty()) {
    auto since = parseTimestamp(since_text);
    if (!since) {
      result.error = "since must be an ISO-8601 timestamp such as 2024-03-31T22:00:00.000Z";
      return result;
    }
    p.start = *since;
  } else if (p.range == "today") {
    p.start = midnight(today, now_offset);
  } else if (p.range == "7d" || p.range == "30d") {
    // Today counts as one of the days, hence 6 and 29 back instead of 7 and 30; the 12 months
    // likewise go back 11.
    p.start = midnight(today - (p.range == "7d" ? 6 : 29), now_offset);
  } else if (p.range == "12m") {
    p.start = midnight(monthFirstDay(today, -11), now_offset);
  } else {
    p.start = 0;
  }
  now = std::max(now, p.start);

  // The offset at the period's start, read from `since` being a local
  // midnight; anything implausible falls back to the offset now.
  int start_offset = now_offset;
  if (p.start % kMinute == 0) {
    // The UTC time of day of a local midnight is the offset modulo one day, so two offsets fit.
    // For 22:00 UTC minutes is 1320 and the candidates are 1320 and -120; with an offset now of
    // -60 only -120 is within 180 minutes and is taken.
    const int64_t minutes = floorDiv(p.start, kMinute) - floorDiv(p.start, kDay) * 1440;
    for (int64_t candidate : {minutes, minutes - 1440}) {
      if (candidate != now_offset && std::llabs(candidate - now_offset) <= 180) {
        start_offset = static_cast<int>(candidate);
      }
    }
  }

  if (p.range == "all") {
    p.end = dayStart(monthFirstDay(today, 1), now_offset, now_offset);
    result.period = std::move(p);
    return result;
  }
  p.boundaries.push_back(p.start);
  if (p.bucket == "hour") {
    p.end = midnight(today + 1, now_offset);
    // The loop may add one boundary beyond the limit so that the size check after the branches
    // sees the excess; the day and month loops do the same. The cap also stops a since far in the
    // past from looping on.
    for (int64_t t = p.start + kHour; t < p.end; t += kHour) {
      if (p.boundaries.size() > kMaxBuckets) break;
      p.boundaries.push_back(t);
    }
  } else if (p.bucket == "day") {
    const int64_t first = localDay(p.start, start_offset);
    for (int64_t day = first + 1; day <= today && p.boundaries.size() <= kMaxBuckets; ++day) {
      const int64_t at = dayStart(day, start_offset, now_offset);
      // Keeps the starts strictly ascending, which the binary search in usageReport needs.
      if (at > p.boundaries.back()) p.boundaries.push_back(at);
    }
    p.end = dayStart(today + 1, start_offset, now_offset);
  } else {
    const int64_t first = localDay(p.start, start_offset);
    const int64_t last_month = monthFirstDay(today, 0);
    for (int64_t k = 1; p.boundaries.size() <= kMaxBuckets; ++k) {
      // Each month is counted from the first one. A since of 15 January gives a first bucket for
      // the rest of January and then whole months.
      const int64_t day = monthFirstDay(first, k);
      if (day > last_month) break;
      const int64_t at = dayStart(day, start_offset, now_offset);
      if (at > p.boundaries.back()) p.boundaries.push_back(at);
    }
    p.end = dayStart(monthFirstDay(today, 1), start_offset, now_offset);
  }
  if (p.boundaries.size() > kMaxBuckets) {
    result.error = "The usage period is too long for " + p.bucket + "ly buckets";
    return result;
  }
  result.period = std::move(p);
  return result;
}

json usageReport(Database& db, const std::string& user_id, const UsagePeriod& period) {
  std::vector<Row> rows;
  {
    // The interval is half open, so a row at period.end is left out. The order matters later:
    // rows.front() must be the oldest call and the recent list walks from the back, with rowid
    // settling equal times.
    Statement s = db.prepare(
        "SELECT id, occurred_at, workload, subsystem, source, model, provider, input_tokens, "
        "output_tokens, cache_read_tokens, cache_write_tokens, cost_usd, lumenary_cost_usd FROM "
        "usage_records WHERE user_id = ? AND occurred_at >= ? AND occurred_at < ? ORDER BY "
        "occurred_at, rowid");
    s.bind(1, user_id).bind(2, period.start).bind(3, period.end);
    while (s.step()) {
      Row r;
      r.id = s.text(0);
      r.at = s.integer(1);
      r.workload = s.text(2);
      r.subsystem = s.text(3);
      r.source = s.text(4);
      r.model = s.text(5);
      r.provider = s.text(6);
      r.t = Totals{1,          s.integer(7), s.integer(8), s.integer(9), s.integer(10),
                   s.real(11), s.real(12)};
      rows.push_back(std::move(r));
    }
  }

  std::vector<int64_t> boundaries = period.boundaries;
  if (period.range == "all" && !rows.empty()) {
    // All time: months from the first recorded call, in the offset of now.
    const int offset = period.offset_minutes;
    // period.end is the first instant of the next month; one millisecond earlier lies in the last
    // month wanted.
    const int64_t last = monthFirstDay(localDay(period.end - 1, offset), 0);
    for (int64_t day = monthFirstDay(localDay(rows.front().at, offset), 0);
         day <= last && boundaries.size() < kMaxBuckets; day = monthFirstDay(day, 1)) {
      boundaries.push_back(midnight(day, offset));
    }
  }

  Totals total;
  std::vector<Totals> timeline(boundaries.size());
  std::map<std::string, Totals> by_workload, by_subsystem, by_source, by_model, by_provider;
  for (const Row& r : rows) {
    add(total, r.t);
    // upper_bound finds the first start after the call, and the bucket before it holds the call.
    // With starts 0, 100 and 200 a call at 100 gives index 2 and so bucket 1. The check below
    // keeps the index from going under zero when no start is at or before the call.
    auto it = std::upper_bound(boundaries.begin(), boundaries.end(), r.at);
    if (it != boundaries.begin()) add(timeline[(it - boundaries.begin()) - 1], r.t);
    add(by_workload[r.workload], r.t);
    add(by_subsystem[r.subsystem], r.t);
    // An empty source gets a named group here, while the recent list below shows it as stored.
    add(by_source[r.source.empty() ? "unattributed" : r.source], r.t);
    add(by_model[r.model], r.t);
    add(by_provider[r.provider], r.t);
  }

  json points = json::array();
  for (size_t i = 0; i < boundaries.size(); ++i) {
    json point = totalsJson(timeline[i]);
    point["start"] = formatTimestamp(boundaries[i]);
    points.push_back(std::move(point));
  }
  json recent = json::array();
  for (auto it = rows.rbegin(); it != rows.rend() && recent.size() < kRecentCalls; ++it) {
    recent.push_back({{"id", it->id},
                      {"subsystem", it->subsystem},
                      {"source", it->source},
                      {"workload", it->workload},
                      {"occurredAt", formatTimestamp(it->at)},
                      {"model", it->model},
                      {"provider", it->provider},
                      {"inputTokens", it->t.input},
                      {"outputTokens", it->t.output},
                      {"cacheReadTokens", it->t.cache_read},
                      {"cacheWriteTokens", it->t.cache_write},
                      {"costUsd", it->t.cost},
                      {"lumenaryCostUsd", it->t.lumenary},
                      {"billable", it->t.cost > 0},
                      {"chargeable", it->t.lumenary > 0}});
  }
  return json{{"range", period.range},
              {"bucket", period.bucket},
              {"periodStart", formatTimestamp(period.start)},
              {"periodEnd", formatTimestamp(period.end)},
              {"total", totalsJson(total)},
              {"timeline", points},
              {"byWorkload", breakdown(by_workload)},
              {"bySubsystem", breakdown(by_subsystem)},
              {"bySource", breakdown(by_source)},
              {"byModel", breakdown(by_model)},
              {"byProvider", breakdown(by_provider)},
              {"recent", recent}};
}

}  // namespace lumenary::server
