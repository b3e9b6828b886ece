// Unit tests of builds and notifications without a network: the state
// machine over every demo plan, the stores, the start-up recovery and the
// request handlers, on a real SQLite database in a temporary directory.
#include <gtest/gtest.h>

#include <map>

#include "builds/build_api.h"
#include "builds/build_plan.h"
#include "builds/build_store.h"
#include "notifications/notification_api.h"
#include "notifications/notification_store.h"
#include "server_process.h"
#include "storage/store.h"

namespace lumenary::server {
namespace {

using nlohmann::json;
using testing::TempDir;

// The result of playing one scenario: the record as the last step left it, the events of the whole
// run in emission order, and the notice if one was raised.
struct PlayedBuild {
  BuildRecord build;
  std::vector<BuildEvent> events;
  std::optional<BuildNotice> notice;
};

// Plays a whole plan through the machine, one step per second of fake time.
PlayedBuild play(const std::string& scenario) {
  PlayedBuild out;
  out.build.id = "bld_1";
  out.build.identifier = "DEMO-101";
  out.build.title = "Add a dark mode toggle";
  out.build.scenario = scenario;
  // Fake time in milliseconds. The run begins at 1000 and the first step lands at 2000, which is
  // why the duration check in a later test subtracts 1000.
  int64_t now = 1000;
  // The machine works on the record it is given, so out.build carries the state from one machine
  // to the next. The second argument is the sequence number of the first event it emits.
  BuildMachine first(out.build, 1);
  for (auto& event : first.begin(now)) out.events.push_back(event);
  for (const BuildStep& step :
       buildPlan(BuildLaunch{"bld_1", scenario, out.build.title}, out.build.identifier)) {
    now += 1000;
    // A fresh machine for each step shows that nothing between steps lives in the machine itself.
    // Numbering continues from what was emitted so far: after the two events of begin(), the first
    // step starts at 3.
    BuildMachine machine(out.build, static_cast<int64_t>(out.events.size()) + 1);
    for (auto& event : machine.apply(step, now)) out.events.push_back(event);
    // Copied only when present, so a later step without a notice does not wipe out the one already
    // raised.
    if (machine.notice()) out.notice = machine.notice();
  }
  return out;
}

// Reduces a run to its status changes. A running status is written with its phase, as in
// "running/testing", an ended one by its name alone. Repeats are kept, so a status emitted twice
// shows up as a mismatch.
std::vector<std::string> statusTrail(const std::vector<BuildEvent>& events) {
  std::vector<std::string> trail;
  for (const BuildEvent& event : events) {
    if (event.type != "status") continue;
    const json& status = event.record["status"];
    // The "?" stands in for a missing phase, which makes the comparison fail with a readable trail
    // instead of an exception.
    trail.push_back(status["status"] == "running" ? "running/" + status.value("phase", "?")
                                                  : status["status"].get<std::string>());
  }
  return trail;
}

// One scenario and what it must produce. An empty notice_kind means that no notice may be raised,
// and notice_body is then not compared.
struct ScenarioCase {
  std::string scenario;
  std::vector<std::string> trail;
  std::string notice_kind;
  std::string notice_body;
};

class BuildScenarios : public ::testing::TestWithParam<ScenarioCase> {};

TEST_P(BuildScenarios, PlaysThroughItsPhasesToItsOutcome) {
  const ScenarioCase& c = GetParam();
  PlayedBuild played = play(c.scenario);
  EXPECT_EQ(statusTrail(played.events), c.trail);
  // A fatal check of presence in both directions: a missing notice and an unexpected one both end
  // the test here, before the fields are looked at.
  ASSERT_EQ(played.notice.has_value(), !c.notice_kind.empty());
  if (played.notice) {
    EXPECT_EQ(played.notice->kind, c.notice_kind);
    EXPECT_EQ(played.notice->title, "DEMO-101 · Add a dark mode toggle");
    EXPECT_EQ(played.notice->body, c.notice_body);
  }
  // Trace entries are numbered by their place in the stream.
  for (size_t i = 0; i < played.events.size(); ++i) {
    // Status events take numbers too, although only trace entries carry one to check. A trace at
    // index 1, right after the opening status, must therefore say 2.
    if (played.events[i].type == "trace") {
      EXPECT_EQ(played.events[i].record["event"]["seq"], static_cast<int64_t>(i) + 1);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Plans, BuildScenarios,
    ::testing::Values(
        ScenarioCase{
            "ship",
            {"running/planning", "running/editing", "running/testing", "running/review", "shipped"},
            "build_done",
            "Shipped example/demo-app#101; the reviewer approved it."},
        ScenarioCase{
            "fail",
            {"running/planning", "running/editing", "running/testing", "running/review", "error"},
            "build_error",
            "Failed while testing: 2 tests still fail."},
        ScenarioCase{"noop",
                     {"running/planning", "noop"},
                     "build_done",
                     "Finished without changes: nothing needed doing."},
        // A stalling worker runs out of steps without an outcome: still running.
        ScenarioCase{"stall", {"running/planning", "running/editing", "running/testing"}, "", ""}));

// The first part reads the last status of a shipped and a failed run; the second feeds more input
// to a machine built on the shipped record.
TEST(BuildMachine, FinalStatusCarriesTheOutcomeAndNothingMovesAfterTheEnd) {
  PlayedBuild shipped = play("ship");
  const json& final = shipped.events.back().record["status"];
  EXPECT_EQ(final["prUrls"], json::array({"https://github.com/example/demo-app/pull/101"}));
  EXPECT_EQ(
      final["steerer"],
      json({{"approve", true}, {"summary", "Small, tested change that matches the request."}}));
  // A phase belongs to a running build, so the closing status must drop it instead of keeping the
  // last one.
  EXPECT_FALSE(final.contains("phase"));
  EXPECT_EQ(final["durationMs"], final["updatedAt"].get<int64_t>() - 1000);
  EXPECT_GT(final["usage"]["input"].get<int64_t>(), 0);
  EXPECT_GT(final["usage"]["costUsd"].get<double>(), 0);

  PlayedBuild failed = play("fail");
  EXPECT_EQ(failed.events.back().record["status"]["error"],
            "2 tests failed in settings_store_test: the migration drops the stored theme.");
  EXPECT_EQ(failed.events.back().record["status"]["steerer"],
            json({{"approve", false},
                  {"summary", "Tests still fail: the migration drops the stored theme."}}));

  // The record says the build has ended, so this new machine must stay inert: no events from a
  // further step or a stall, no notice, and an unchanged status. The starting number 100 is
  // therefore not used up.
  BuildMachine after(shipped.build, 100);
  EXPECT_TRUE(after.apply(BuildStep{}, 99000).empty());
  EXPECT_TRUE(after.stall("late", "late", 99000).empty());
  EXPECT_FALSE(after.notice());
  EXPECT_EQ(shipped.build.status, "shipped");
}

// The stall plan ends without an outcome and leaves the record running in its testing phase, which
// is the state a stall has to start from.
TEST(BuildMachine, StallNamesThePhaseItStoppedIn) {
  PlayedBuild quiet = play("stall");
  BuildMachine machine(quiet.build, 50);
  // The {phase} placeholder is filled from the record, so "Stopped during {phase}." becomes
  // "Stopped during testing." Two events come back in a fixed order: the trace explaining the
  // stop, then the stalled status.
  auto events = machine.stall("No progress", "Stopped during {phase}.", 60000);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].record["event"]["title"], "No progress");
  EXPECT_EQ(events[1].record["status"]["status"], "stalled");
  ASSERT_TRUE(machine.notice());
  EXPECT_EQ(machine.notice()->kind, "build_stalled");
  EXPECT_EQ(machine.notice()->body, "Stopped during testing.");
}

// ---- stores, recovery and handlers ------------------------------------------

class BuildStores : public ::testing::Test {
 protected:
  // Both stores share the database owned by store_, so a build and its notification end up in the
  // same SQLite file.
  BuildStores() : store_(dir_.path()), builds_(store_.database()), notes_(store_.database()) {
    alice_ = store_.findOrCreateUser("alice@example.com", 1);
    bob_ = store_.findOrCreateUser("bob@example.com", 1);
    // The one conversation that exists. Any other thread id given to startBuild() acts as a
    // deleted conversation.
    store_.createThread(ThreadRecord{"thr_a", alice_.id, "Chat", 1, 1});
  }

  // Stores a build that has just begun, with its two opening events numbered 1 and 2, and returns
  // the record so that a test can change and save it again. The thread id is not checked here, so
  // it may name a conversation that does not exist.
  BuildRecord startBuild(const std::string& id, std::optional<std::string> thread) {
    BuildRecord build;
    build.id = id;
    build.user_id = alice_.id;
    build.chat_thread_id = std::move(thread);
    build.scenario = "ship";
    build.identifier = "DEMO-101";
    build.title = "Add a dark mode toggle";
    build.seeded_intent = build.title;
    BuildMachine machine(build, 1);
    builds_.create(build, machine.begin(5000));
    return build;
  }

  // Declaration order matters: the directory must exist before the store opens its database there,
  // and the stores need that database. Destruction runs in reverse, so the directory goes last.
  TempDir dir_;
  Store store_;
  BuildStore builds_;
  NotificationStore notes_;
  User alice_, bob_;
};

// Three builds cover the cases: running with a live conversation, running with a missing one, and
// already ended.
TEST_F(BuildStores, RestartRecoveryStallsRunningBuildsAndNotifiesTheirOwner) {
  startBuild("bld_live", std::string("thr_a"));
  startBuild("bld_gone", std::string("thr_deleted"));
  BuildRecord done = startBuild("bld_done", std::string("thr_a"));
  // The end is set directly on the record and saved without events, since recovery needs nothing
  // more than the stored status to leave this build alone.
  done.status = "shipped";
  builds_.save(done, {});

  EXPECT_EQ(recoverInterruptedBuilds(store_, builds_, notes_, 9000), 2);
  EXPECT_EQ(builds_.byId("bld_live")->status, "stalled");
  EXPECT_EQ(builds_.byId("bld_done")->status, "shipped");
  // Sequence numbers start at 1, so asking for events after 0 returns the whole stream.
  auto events = builds_.eventsAfter("bld_live", 0);
  ASSERT_EQ(events.size(), 4u);  // running status, seed, stop trace, stalled status
  // Recovery must continue the stored numbering: 1 and 2 come from startBuild(), 3 and 4 from the
  // stall. A restart at 1 would break readers that resume after a number.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].seq, static_cast<int64_t>(i) + 1);
  EXPECT_EQ(json::parse(events[3].record)["status"]["status"], "stalled");

  std::map<std::string, NotificationRecord> by_build;
  // Keyed by build so the checks do not depend on list order. The dereference relies on each
  // notice naming its build, as those written by recovery do.
  for (const NotificationRecord& n : notes_.list(alice_.id, 10)) by_build[*n.build_id] = n;
  ASSERT_EQ(by_build.size(), 2u);
  EXPECT_EQ(by_build["bld_live"].kind, "build_stalled");
  EXPECT_EQ(by_build["bld_live"].body,
            "The local API stopped during planning; the partial work is kept.");
  EXPECT_EQ(by_build["bld_live"].chat_thread_id, "thr_a");
  // The conversation no longer exists: no report is asked for.
  EXPECT_FALSE(by_build["bld_gone"].chat_thread_id.has_value());
  // The first pass left both builds stalled, so a second start finds nothing running and creates
  // no further stalls.
  EXPECT_EQ(recoverInterruptedBuilds(store_, builds_, notes_, 9500), 0);
}

TEST_F(BuildStores, NotificationsListUnreadFirstAndAreClaimedOnce) {
  auto make = [&](const std::string& title, const std::string& user) {
    // Sequence number and id are left blank; the checks below use those in the record that
    // create() returns.
    return notes_.create(NotificationRecord{0, "", user, "build_done", title, "", {}, {}, 10});
  };
  NotificationRecord first = make("first", alice_.id);
  NotificationRecord second = make("second", alice_.id);
  NotificationRecord third = make("third", alice_.id);
  make("bob's", bob_.id);
  EXPECT_TRUE(notes_.markRead(third.id, alice_.id, 20));
  // Reading is bound to the owner: another user's attempt reports false, just as for a
  // notification that does not exist.
  EXPECT_FALSE(notes_.markRead(third.id, bob_.id, 20));

  std::vector<std::string> order;
  for (const auto& n : notes_.list(alice_.id, 10)) order.push_back(n.title);
  // Unread entries come first, newest at the top, and read ones follow. The third is the newest
  // but was marked read, so it drops behind both others.
  EXPECT_EQ(order, (std::vector<std::string>{"second", "first", "third"}));

  // claim() has three answers: no value when the notification is not this user's, true for the
  // first claim and false for a repeat. The refused attempt by the other user must not use the
  // claim up.
  EXPECT_EQ(notes_.claim(first.id, bob_.id, 30), std::nullopt);
  EXPECT_EQ(notes_.claim(first.id, alice_.id, 30), true);
  EXPECT_EQ(notes_.claim(first.id, alice_.id, 31), false);

  std::vector<std::string> pending;
  for (const auto& n : notes_.pendingAfter(alice_.id, 0)) pending.push_back(n.title);
  // The first is claimed and the third is read, which leaves the second as the only one still to
  // deliver.
  EXPECT_EQ(pending, (std::vector<std::string>{"second"}));
  // The argument is an exclusive cursor, so resuming from the second skips it. The third has a
  // higher number but is already read.
  EXPECT_TRUE(notes_.pendingAfter(alice_.id, second.seq).empty());
}

// Accepts each interrupt and records its id, so a test can tell which requests got past the
// handler's own checks.
class FakeHost : public BuildHost {
 public:
  bool interrupt(const std::string& id) override {
    interrupted.push_back(id);
    return true;
  }
  std::vector<std::string> interrupted;
};

TEST_F(BuildStores, HandlersAnswerOnlyTheOwnerAndRefuseToInterruptAnEndedBuild) {
  startBuild("bld_live", std::string("thr_a"));
  BuildRecord done = startBuild("bld_done", std::nullopt);
  // The two opening events are already stored, so nextSeq() must give 3 here for the new events to
  // follow on without a clash.
  BuildMachine machine(done, builds_.nextSeq("bld_done"));
  auto events = machine.apply(
      buildPlan(BuildLaunch{"bld_done", "ship", done.title}, done.identifier).front(), 6000);
  builds_.save(done, events);
  // Just the first step was played; the end is written straight to the record. The 409 below thus
  // depends on the stored status, while the event list stays short enough to check.
  done.status = "shipped";
  builds_.save(done, {});
  FakeHost host;
  // Builds the path and the split segments from the same values, so the two views of a request
  // cannot disagree.
  auto route = [&](const User& user, const std::string& method, const std::string& id,
                   const std::string& action) {
    const std::string path = "/builds/" + id + "/" + action;
    return buildRoute(builds_, host, user, Request{method, path, "", {}, ""},
                      {"builds", id, action});
  };

  struct Case {
    const User* user;
    std::string method, id, action;
    int status;
  };
  // Another user's build answers 404 like an unknown one, which does not reveal that it exists. An
  // ended build is a 409 for its owner, and a known action with the wrong method is again a 404.
  for (const Case& c : std::vector<Case>{{&bob_, "GET", "bld_live", "thread", 404},
                                         {&bob_, "POST", "bld_live", "interrupt", 404},
                                         {&alice_, "GET", "bld_nope", "thread", 404},
                                         {&alice_, "POST", "bld_done", "interrupt", 409},
                                         {&alice_, "GET", "bld_live", "interrupt", 404},
                                         {&alice_, "POST", "bld_live", "interrupt", 200}}) {
    EXPECT_EQ(route(*c.user, c.method, c.id, c.action).status, c.status)
        << c.method << " " << c.id << "/" << c.action;
  }
  // The refused requests must not reach the host, so the single accepted interrupt is all it saw.
  EXPECT_EQ(host.interrupted, (std::vector<std::string>{"bld_live"}));

  json thread = json::parse(route(alice_, "GET", "bld_done", "thread").body);
  EXPECT_EQ(thread["thread"]["seededIntent"], "Add a dark mode toggle");
  // The opening running status is stored in the same stream but is left out here; the thread shows
  // trace entries.
  const json& entries = thread["thread"]["events"];
  ASSERT_EQ(entries.size(), 3u);  // seed, worker started, memory consultation
  EXPECT_EQ(entries[0]["type"], "seed");
  EXPECT_EQ(entries[2]["type"], "memory");
  EXPECT_EQ(entries[2]["actor"], "memory");
  EXPECT_EQ(thread["usageSummary"]["calls"], 1);
  EXPECT_DOUBLE_EQ(thread["usageSummary"]["costUsd"].get<double>(), 0.0004);
}

TEST_F(BuildStores, NotificationRoutesReadClaimAndList) {
  NotificationRecord note = notes_.create(NotificationRecord{
      0, "", alice_.id, "build_error", "DEMO-101 · X", "Failed", "thr_a", {}, 10});
  // Joins the segments into the path, so {"notifications", "x", "claim"} is sent as
  // "/notifications/x/claim" and both forms match.
  auto call = [&](const User& user, const std::string& method, std::vector<std::string> segments) {
    std::string path;
    for (const auto& s : segments) path += "/" + s;
    return notificationRoute(notes_, user, Request{method, path, "", {}, ""}, segments, 50);
  };
  EXPECT_EQ(call(bob_, "POST", {"notifications", note.id, "claim"}).status, 404);
  Response claimed = call(alice_, "POST", {"notifications", note.id, "claim"});
  EXPECT_EQ(json::parse(claimed.body)["claimed"], true);
  // A repeated claim is an ordinary answer with claimed set to false, not an error, so a second
  // window can learn that another one took it.
  EXPECT_EQ(json::parse(call(alice_, "POST", {"notifications", note.id, "claim"}).body)["claimed"],
            false);
  EXPECT_EQ(call(alice_, "POST", {"notifications", "ntf_nope", "read"}).status, 404);
  json list = json::parse(call(alice_, "GET", {"notifications"}).body)["notifications"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "build_error");
  EXPECT_EQ(list[0]["chatThreadId"], "thr_a");
  // Claiming does not remove a notification from the list; it stays visible with the flag set.
  EXPECT_EQ(list[0]["claimed"], true);
  EXPECT_TRUE(json::parse(call(bob_, "GET", {"notifications"}).body)["notifications"].empty());
}

}  // namespace
}  // namespace lumenary::server
