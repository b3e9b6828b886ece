// Usage periods and buckets in the user's local time, and the report's totals.
#include "usage/usage_report.h"

#include <gtest/gtest.h>

#include "base/clock.h"
#include "server_process.h"
#include "storage/store.h"
#include "usage/usage_meter.h"

namespace lumenary::server {
namespace {

using nlohmann::json;

// Uses EXPECT because a fatal assertion can't be used in a function that returns a value.
// Unreadable text is reported as a failure and then counts as 0, the epoch.
int64_t at(const std::string& text) {
  auto value = parseTimestamp(text);
  EXPECT_TRUE(value) << text;
  return value.value_or(0);
}

struct PeriodCase {
  std::string name;
  std::string range;
  std::string since;   // what the client sends: its local period start, in UTC
  // In minutes, with the sign JavaScript's getTimezoneOffset uses: Berlin in summer is -120 and
  // New York in winter is 300. It holds for now only, so it can differ from the offset in force at
  // the start.
  std::string offset;  // UTC minus local, now
  std::string now;
  std::string bucket;
  // The exact number of boundaries; starts then checks only the ones worth naming.
  size_t buckets;
  std::vector<std::pair<size_t, std::string>> starts;  // bucket index → start
  // The end of the last bucket, which lies after now, because the current hour, day or month is
  // counted whole.
  std::string end;
};

// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const PeriodCase& c, std::ostream* out) { *out << c.name; }

class UsagePeriods : public ::testing::TestWithParam<PeriodCase> {};

// Builds the period from the client's strings and a fixed now, then compares the boundaries in
// UTC. The start has to come back unchanged, even where now's offset no longer makes it local
// midnight.
TEST_P(UsagePeriods, CutsThePeriodIntoLocalBuckets) {
  const PeriodCase& c = GetParam();
  UsagePeriodResult result = usagePeriod(c.range, c.since, c.offset, at(c.now));
  ASSERT_TRUE(result.period) << result.error;
  const UsagePeriod& p = *result.period;
  EXPECT_EQ(p.bucket, c.bucket);
  EXPECT_EQ(p.start, at(c.since));
  // Fatal on purpose: with the wrong number of boundaries the indices below would be out of range
  // or refer to other days.
  ASSERT_EQ(p.boundaries.size(), c.buckets);
  for (const auto& [index, start] : c.starts) {
    EXPECT_EQ(formatTimestamp(p.boundaries.at(index)), start) << "bucket " << index;
  }
  EXPECT_EQ(formatTimestamp(p.end), c.end);
}

// The daylight-saving cases show what one offset does to a whole period. In the autumn month the
// offset is -60, so the start at 22:00Z reads as 23:00 on 6 October, although it was midnight in
// summer time. The first bucket therefore runs 25 hours, to 23:00Z on 7 October, and later ones
// begin at winter midnight. In the spring week the start reads as 01:00 under -120, and the
// buckets stay 24 hours apart from there, each still beginning inside its own local day.
INSTANTIATE_TEST_SUITE_P(
    Zones, UsagePeriods,
    ::testing::Values(
        // Berlin, a week across the spring change (CET +1 → CEST +2 on 29 March).
        PeriodCase{"BerlinWeekIntoSummerTime",
                   "7d",
                   "2026-03-24T23:00:00.000Z",
                   "-120",
                   "2026-03-31T10:00:00.000Z",
                   "day",
                   7,
                   {{0, "2026-03-24T23:00:00.000Z"},
                    {4, "2026-03-28T23:00:00.000Z"},  // 29 March: still winter time at midnight
                    {5, "2026-03-29T23:00:00.000Z"},  // 30 March, 01:00 local: inside its day
                    {6, "2026-03-30T23:00:00.000Z"}},
                   "2026-03-31T23:00:00.000Z"},
        // Berlin, thirty days across the autumn change (CEST +2 → CET +1 on 25 October).
        PeriodCase{"BerlinMonthIntoWinterTime",
                   "30d",
                   "2026-10-06T22:00:00.000Z",
                   "-60",
                   "2026-11-05T12:00:00.000Z",
                   "day",
                   30,
                   {{0, "2026-10-06T22:00:00.000Z"},
                    {1, "2026-10-07T23:00:00.000Z"},
                    {19, "2026-10-25T23:00:00.000Z"},
                    {29, "2026-11-04T23:00:00.000Z"}},
                   "2026-11-05T23:00:00.000Z"},
        // The 25-hour day itself, by the hour.
        PeriodCase{"BerlinTodayOfTheAutumnChange",
                   "today",
                   "2026-10-24T22:00:00.000Z",
                   "-60",
                   "2026-10-25T20:00:00.000Z",
                   "hour",
                   25,
                   {{0, "2026-10-24T22:00:00.000Z"}, {24, "2026-10-25T22:00:00.000Z"}},
                   "2026-10-25T23:00:00.000Z"},
        // Kolkata: a negative half-hour offset, no daylight saving.
        PeriodCase{"KolkataMonth",
                   "30d",
                   "2026-05-11T18:30:00.000Z",
                   "-330",
                   "2026-06-10T03:00:00.000Z",
                   "day",
                   30,
                   {{0, "2026-05-11T18:30:00.000Z"},
                    {1, "2026-05-12T18:30:00.000Z"},
                    {29, "2026-06-09T18:30:00.000Z"}},
                   "2026-06-10T18:30:00.000Z"},
        // New York: a positive offset; twelve months over both changes.
        PeriodCase{"NewYorkYear",
                   "12m",
                   "2025-02-01T05:00:00.000Z",
                   "300",
                   "2026-01-15T17:00:00.000Z",
                   "month",
                   12,
                   {{0, "2025-02-01T05:00:00.000Z"},
                    {1, "2025-03-01T05:00:00.000Z"},
                    {2, "2025-04-01T05:00:00.000Z"},  // 01:00 EDT, still 1 April
                    {11, "2026-01-01T05:00:00.000Z"}},
                   "2026-02-01T05:00:00.000Z"},
        // UTC today, by the hour.
        PeriodCase{"UtcToday",
                   "today",
                   "2026-07-01T00:00:00.000Z",
                   "0",
                   "2026-07-01T09:15:00.000Z",
                   "hour",
                   24,
                   {{0, "2026-07-01T00:00:00.000Z"}, {23, "2026-07-01T23:00:00.000Z"}},
                   "2026-07-02T00:00:00.000Z"}),
    [](const auto& info) { return info.param.name; });

TEST(UsagePeriods, RefusesMalformedQueriesAndFillsInWhatIsMissing) {
  const int64_t now = at("2026-07-01T09:15:00.000Z");
  EXPECT_FALSE(usagePeriod("7d", "yesterday", "0", now).period);
  EXPECT_FALSE(usagePeriod("7d", "2026-06-25T00:00:00", "0", now).period) << "no zone";
  EXPECT_FALSE(usagePeriod("7d", "", "east", now).period);
  // 5000 minutes is more than three days, far beyond the offset of any time zone.
  EXPECT_FALSE(usagePeriod("7d", "", "5000", now).period);
  // From 1990 to 2026 there are over 300,000 hours, so the number of buckets is limited rather
  // than built as asked.
  EXPECT_FALSE(usagePeriod("today", "1990-01-01T00:00:00.000Z", "0", now).period)
      << "too many hourly buckets";

  // An empty start is worked out from now: 09:15Z is 11:15 on 1 July at this offset. Seven days
  // including today begin on 25 June at local midnight, which is 22:00Z on 24 June.
  UsagePeriod week = *usagePeriod("7d", "", "-120", now).period;
  EXPECT_EQ(formatTimestamp(week.start), "2026-06-24T22:00:00.000Z");
  EXPECT_EQ(week.boundaries.size(), 7u);
  // With all three fields empty the range becomes thirty days, whereas an unknown word, as in the
  // next case, becomes all time with monthly buckets.
  UsagePeriod fallback = *usagePeriod("", "", "", now).period;
  EXPECT_EQ(fallback.range, "30d");
  UsagePeriod other = *usagePeriod("forever", "1970-01-01T00:00:00.000Z", "0", now).period;
  EXPECT_EQ(other.range, "all");
  EXPECT_EQ(other.bucket, "month");
  EXPECT_EQ(parseTimestamp("2026-03-24T23:00:00+01:00"), at("2026-03-24T22:00:00Z"));
}

class UsageReportTest : public ::testing::Test {
 protected:
  // Creates the user first, because the calls are recorded and the reports read under this id.
  void SetUp() override { user_ = store_.findOrCreateUser("u@example.com", 1).id; }
  // Stores one call with fixed token counts, so the expected sums are the number of calls times
  // 100, 10 or 5. The source is left unset, which the breakdown test relies on.
  void record(const std::string& when, double cost, const std::string& provider = "anthropic",
              const std::string& workload = "interactive", double lumenary = 0) {
    ModelCallRecord call;
    call.user_id = user_;
    call.occurred_at = at(when);
    call.workload = workload;
    call.subsystem = "chat";
    call.model = provider == "anthropic" ? "claude-sonnet-4-5" : "demo";
    call.provider = provider;
    call.input = 100;
    call.output = 10;
    call.cache_read = 5;
    call.cost_usd = cost;
    call.lumenary_cost_usd = lumenary;
    recordModelCall(store_.database(), call);
  }
  // Declared before the store, which keeps its files there and is destroyed first.
  testing::TempDir dir_;
  Store store_{dir_.path()};
  std::string user_;
};

TEST_F(UsageReportTest, TotalsFallIntoTheirLocalBuckets) {
  // One minute before the start at 23:00Z. The cost of 100 would swamp the total if the call
  // leaked in.
  record("2026-03-24T22:59:00.000Z", 100);  // before the period
  record("2026-03-25T10:00:00.000Z", 0.25);
  record("2026-03-30T12:00:00.000Z", 0.5);
  record("2026-03-30T13:00:00.000Z", 1.0, "lumenary", "history_uploads", 1.0);
  // Exactly at the end of the period, which is exclusive, so this call isn't counted either.
  record("2026-03-31T23:00:00.000Z", 100);  // after it
  UsagePeriod week =
      *usagePeriod("7d", "2026-03-24T23:00:00.000Z", "-120", at("2026-03-31T10:00:00.000Z")).period;
  json report = usageReport(store_.database(), user_, week);
  EXPECT_EQ(report["bucket"], "day");
  EXPECT_EQ(report["periodStart"], "2026-03-24T23:00:00.000Z");
  EXPECT_EQ(report["periodEnd"], "2026-03-31T23:00:00.000Z");
  EXPECT_EQ(report["total"]["calls"], 3);
  // 0.25 + 0.5 + 1.0; the two calls outside the period add nothing.
  EXPECT_DOUBLE_EQ(report["total"]["costUsd"].get<double>(), 1.75);
  // Kept as a sum of its own: only the history upload has such a cost, and it is also part of
  // costUsd above.
  EXPECT_DOUBLE_EQ(report["total"]["lumenaryCostUsd"].get<double>(), 1.0);
  EXPECT_EQ(report["total"]["inputTokens"], 300);
  ASSERT_EQ(report["timeline"].size(), 7u);
  std::vector<int64_t> calls;
  for (const json& point : report["timeline"]) calls.push_back(point["calls"]);
  // The call of 25 March falls into bucket 0. Both calls of 30 March fall into bucket 5, which
  // runs from 23:00Z on 29 March to 23:00Z on 30 March. Empty days stay in the list as zeros.
  EXPECT_EQ(calls, (std::vector<int64_t>{1, 0, 0, 0, 0, 2, 0}));
  EXPECT_EQ(report["timeline"][5]["start"], "2026-03-29T23:00:00.000Z");
  // Breakdowns, most expensive first; an empty source is "unattributed".
  EXPECT_EQ(report["byWorkload"][0]["key"], "history_uploads");
  // Second because its two calls cost 0.75 together, less than the single upload at 1.0, so the
  // order follows cost and not the number of calls.
  EXPECT_EQ(report["byWorkload"][1]["key"], "interactive");
  EXPECT_EQ(report["byWorkload"][1]["calls"], 2);
  EXPECT_EQ(report["bySource"][0]["key"], "unattributed");
  EXPECT_EQ(report["byProvider"].size(), 2u);
  // Recent calls, newest first.
  ASSERT_EQ(report["recent"].size(), 3u);
  EXPECT_EQ(report["recent"][0]["occurredAt"], "2026-03-30T13:00:00.000Z");
  EXPECT_EQ(report["recent"][0]["chargeable"], true);
  EXPECT_EQ(report["recent"][2]["workload"], "interactive");
}

TEST_F(UsageReportTest, AllTimeStartsAtTheFirstRecordedMonthOrIsEmpty) {
  const int64_t now = at("2026-07-01T09:15:00.000Z");
  // Asks from the epoch; the timeline isn't drawn from there but from the first recorded call.
  UsagePeriod all = *usagePeriod("all", "1970-01-01T00:00:00.000Z", "0", now).period;
  json empty = usageReport(store_.database(), user_, all);
  EXPECT_TRUE(empty["timeline"].empty());
  // Without calls the requested start is reported as it was, while the timeline has no points at
  // all.
  EXPECT_EQ(empty["periodStart"], "1970-01-01T00:00:00.000Z");
  EXPECT_EQ(empty["total"]["calls"], 0);

  record("2026-04-20T10:00:00.000Z", 0.1);
  record("2026-06-02T10:00:00.000Z", 0.2);
  // The same period object is used again, so the change in the timeline comes from the recorded
  // rows alone.
  json report = usageReport(store_.database(), user_, all);
  ASSERT_EQ(report["timeline"].size(), 4u);  // April to July
  // The first call is on 20 April and its bucket begins with that month. May has no calls but
  // still takes index 1, which puts June at index 2.
  EXPECT_EQ(report["timeline"][0]["start"], "2026-04-01T00:00:00.000Z");
  EXPECT_EQ(report["timeline"][2]["calls"], 1);
  EXPECT_EQ(report["timeline"][3]["start"], "2026-07-01T00:00:00.000Z");
}

TEST_F(UsageReportTest, AConversationsUsageIsItsOwnRowsOnly) {
  ModelCallRecord call;
  call.user_id = user_;
  call.thread_id = "thr_a";
  call.workload = "interactive";
  call.subsystem = "chat";
  call.model = "demo";
  call.provider = "lumenary";
  call.input = 10;
  call.output = 2;
  call.cost_usd = 0.01;
  recordModelCall(store_.database(), call);
  // The same record stored twice counts as two calls; nothing merges equal rows.
  recordModelCall(store_.database(), call);
  call.thread_id = "thr_b";
  recordModelCall(store_.database(), call);
  UsageTotals a = threadUsage(store_.database(), user_, "thr_a");
  EXPECT_EQ(a.calls, 2);
  // Two calls of 10 input tokens each; the third call went to thr_b and must not show up here.
  EXPECT_EQ(a.input, 20);
  EXPECT_DOUBLE_EQ(a.cost_usd, 0.02);
  // Knowing the thread id isn't enough: the rows are matched on the user as well.
  EXPECT_EQ(threadUsage(store_.database(), "someone_else", "thr_a").calls, 0);
}

}  // namespace
}  // namespace lumenary::server
