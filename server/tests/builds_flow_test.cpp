// Builds and notifications through the real `lumenary serve`: a demo reply
// starts a build, its work-event stream is followed live and replayed to a
// late reader, interrupts, another user's build, restarts, the notification
// stream in both record forms, and racing claims.
#include <gtest/gtest.h>
#include <signal.h>

#include <future>
#include <thread>

#include "api_fixture.h"

namespace lumenary::testing {
namespace {

// With 30 ms steps a build soon runs through all its phases, so tests can follow it to the end.
// Tests that must catch a build still running start the server with much longer steps.
const std::vector<std::string> kBuildPace = {"--token-delay-ms", "1", "--build-step-ms", "30"};

class BuildsFlow : public ApiFlow {
 protected:
  // Runs before each test, so a test that needs another pace first resets `server_` and then calls
  // `start` again.
  void SetUp() override { start(kBuildPace); }

  // The thread id comes from a response header, the build id from the tool result inside the
  // stream.
  struct Started {
    std::string build_id;
    std::string thread_id;
  };

  // Sends a demo turn and returns the build its spawn_worker call started.
  Started startBuild(const std::string& token, const std::string& message, const std::string& key,
                     bool anonymous = false) {
    auto stream = openChat(token, chatBody(message, key, std::nullopt, "demo", anonymous));
    EXPECT_EQ(stream->status(), 200);
    Started started{"", stream->header("x-thread-id")};
    // `rest()` reads the reply to its end, so the chat turn is over when this returns, while the
    // build itself may still be running.
    for (const json& event : stream->rest()) {
      if (event["type"] == "tool_use_start") EXPECT_EQ(event["name"], "spawn_worker");
      if (event["type"] == "tool_use_end") {
        // `resultPreview` is a string that itself holds JSON, so it needs a second parse to reach
        // the build id.
        started.build_id = json::parse(event["resultPreview"].get<std::string>())["build_id"];
      }
    }
    // An EXPECT, because gtest's fatal ASSERT macros can't be used in a function that returns a
    // value.
    EXPECT_FALSE(started.build_id.empty());
    return started;
  }

  // Blocks until the server ends the event stream, so tests also use it to wait for a build to
  // finish. For a build that has already ended it returns the replayed records.
  std::vector<json> follow(const std::string& token, const std::string& build_id) {
    EventStream stream(port(), "GET", "/builds/" + urlEncode(build_id) + "/events",
                       {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(stream.status(), 200);
    return stream.rest();
  }

  // Later status records overwrite earlier ones, and other types, such as the closing `end`, are
  // skipped. The result is empty if there was no status record at all.
  std::string lastStatus(const std::vector<json>& records) {
    std::string status;
    for (const json& record : records) {
      if (record["type"] == "status") status = record["status"]["status"];
    }
    return status;
  }
};

TEST_F(BuildsFlow, AReplyStartsABuildFollowedLiveAndReplayedToALateReader) {
  Session alice = signIn("alice@example.com");
  // Opened before the build starts, so the notification has to reach a stream that is already
  // listening.
  EventStream notifications(port(), "GET", "/notifications/stream",
                            {{"Authorization", "Bearer " + alice.access_token}});
  ASSERT_EQ(notifications.status(), 200);

  Started started = startBuild(alice.access_token, "Please start a build", "k1");
  std::vector<json> live = follow(alice.access_token, started.build_id);
  ASSERT_FALSE(live.empty());
  EXPECT_EQ(live.back(), json({{"type", "end"}}));
  std::vector<std::string> phases;
  for (const json& record : live) {
    if (record["type"] != "status") continue;
    const json& status = record["status"];
    EXPECT_EQ(status["task"]["identifier"], "DEMO-101");
    EXPECT_EQ(status["task"]["title"], "Add a dark mode toggle");
    // Takes the phase where there is one and the plain status otherwise. The fallback is evaluated
    // either way, so every status record must carry a string `status`.
    phases.push_back(status.value("phase", status["status"].get<std::string>()));
  }
  // Compares the whole sequence, so a missing, repeated or reordered status record fails too.
  EXPECT_EQ(phases,
            (std::vector<std::string>{"planning", "editing", "testing", "review", "shipped"}));
  // The last record is `end`, so the one before it is the final status, which carries the pull
  // request.
  EXPECT_EQ(live[live.size() - 2]["status"]["prUrls"][0],
            "https://github.com/example/demo-app/pull/101");

  // A reader who comes after the end gets the same records, then the end.
  EXPECT_EQ(follow(alice.access_token, started.build_id), live);

  auto note = notifications.next();
  ASSERT_TRUE(note);
  EXPECT_EQ((*note)["type"], "notification");
  const json& record = (*note)["notification"];
  EXPECT_EQ(record["kind"], "build_done");
  EXPECT_EQ(record["title"], "DEMO-101 · Add a dark mode toggle");
  EXPECT_EQ(record["body"], "Shipped example/demo-app#101; the reviewer approved it.");
  EXPECT_EQ(record["chatThreadId"], started.thread_id);

  // The build belongs to Alice only.
  Session bob = signIn("bob@example.com");
  const std::string path = "/builds/" + urlEncode(started.build_id);
  // A signed-in stranger gets 404, as if the build did not exist; only a request without a token
  // gets 401.
  EXPECT_EQ(call("GET", path + "/events", bob.access_token).status, 404);
  EXPECT_EQ(call("GET", path + "/thread", bob.access_token).status, 404);
  EXPECT_EQ(call("POST", path + "/interrupt", bob.access_token).status, 404);
  EXPECT_EQ(call("GET", path + "/events").status, 401);
  HttpResponse thread = call("GET", path + "/thread", alice.access_token);
  ASSERT_EQ(thread.status, 200);
  EXPECT_EQ(thread.json()["thread"]["seededIntent"], "Add a dark mode toggle");
  EXPECT_EQ(thread.json()["usageSummary"]["calls"], 1);
  // The build has already shipped, so even its owner can no longer interrupt it.
  EXPECT_EQ(call("POST", path + "/interrupt", alice.access_token).status, 409);
}

TEST_F(BuildsFlow, FailedAndStalledBuildsNotifyInTheirOwnForms) {
  Session alice = signIn("alice@example.com");
  Started failing = startBuild(alice.access_token, "start a failing build", "k1");
  // Following the first build to its end before starting the second fixes the order of the two
  // notifications.
  std::vector<json> records = follow(alice.access_token, failing.build_id);
  EXPECT_EQ(lastStatus(records), "error");
  Started stalling = startBuild(alice.access_token, "Start a stalling build to fix sync", "k2");
  records = follow(alice.access_token, stalling.build_id);
  EXPECT_EQ(lastStatus(records), "stalled");
  // Counted from the back: the event comes just ahead of the last two records.
  EXPECT_EQ(records[records.size() - 3]["event"]["title"],
            "No progress from the worker: build stalled");

  // Both are pending, so a stream opened now delivers them in order.
  EventStream stream(port(), "GET", "/notifications/stream",
                     {{"Authorization", "Bearer " + alice.access_token}});
  auto first = stream.next();
  auto second = stream.next();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["type"], "notification_id");
  EXPECT_EQ((*second)["type"], "notification");
  EXPECT_EQ((*second)["notification"]["kind"], "build_stalled");
  // The title is taken from the message: "Start a stalling build to fix sync" becomes "Fix sync".
  EXPECT_EQ((*second)["notification"]["title"], "DEMO-102 · Fix sync");
  EXPECT_EQ((*second)["notification"]["body"],
            "Stopped making progress during testing; the partial work is kept.");

  json list = call("GET", "/notifications", alice.access_token).json()["notifications"];
  ASSERT_EQ(list.size(), 2u);
  // The stream delivers the oldest first and the list shows the newest first, so the first
  // streamed item is `list[1]`. It came as an id only, so its kind and body are checked through
  // the list.
  EXPECT_EQ(list[1]["id"], (*first)["id"]);
  EXPECT_EQ(list[1]["kind"], "build_error");
  EXPECT_EQ(list[1]["body"], "Failed while testing: 2 tests still fail.");
}

TEST_F(BuildsFlow, InterruptStopsARunningBuildOnce) {
  server_.reset();
  // At 400 ms a step, the interrupt arrives while the build is still planning, which the
  // notification body below relies on.
  start({"--token-delay-ms", "1", "--build-step-ms", "400"});
  Session alice = signIn("alice@example.com");
  Started started = startBuild(alice.access_token, "start a build", "k1");
  const std::string path = "/builds/" + urlEncode(started.build_id);
  HttpResponse interrupted = call("POST", path + "/interrupt", alice.access_token);
  ASSERT_EQ(interrupted.status, 200) << interrupted.body;
  EXPECT_EQ(interrupted.json()["ok"], true);
  EXPECT_FALSE(interrupted.json()["note"].get<std::string>().empty());
  HttpResponse again = call("POST", path + "/interrupt", alice.access_token);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["code"], "BUILD_ENDED");
  std::vector<json> records = follow(alice.access_token, started.build_id);
  EXPECT_EQ(lastStatus(records), "stalled");
  json list = call("GET", "/notifications", alice.access_token).json()["notifications"];
  // The refused second interrupt must not add another notification.
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["body"], "Interrupted during planning; the partial work is kept.");
}

TEST_F(BuildsFlow, ARestartMarksRunningBuildsStalledAndNotifies) {
  // SIGKILL can't be caught, so in that round the server has no chance to record anything on its
  // way out; SIGTERM must lead to the same result.
  for (int signal_number : {SIGKILL, SIGTERM}) {
    server_.reset();
    // A minute per step keeps the build in planning until the server is stopped.
    start({"--token-delay-ms", "1", "--build-step-ms", "60000"});
    Session alice = signIn("alice@example.com");
    Started started =
        startBuild(alice.access_token, "start a build", "k" + std::to_string(signal_number));
    server_->stop(signal_number);
    // The token and build id from before the stop are used again, so sessions and builds must
    // survive the restart.
    start(kBuildPace);
    std::vector<json> records = follow(alice.access_token, started.build_id);
    EXPECT_EQ(lastStatus(records), "stalled") << "signal " << signal_number;
    json list = call("GET", "/notifications", alice.access_token).json()["notifications"];
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list[0]["kind"], "build_stalled");
    EXPECT_EQ(list[0]["body"], "The local API stopped during planning; the partial work is kept.");
    EXPECT_EQ(list[0]["chatThreadId"], started.thread_id);
  }
}

TEST_F(BuildsFlow, AnAnonymousConversationsBuildIsReportedWithoutAConversation) {
  Session alice = signIn("alice@example.com");
  Started started = startBuild(alice.access_token, "start a no-op build", "k1", true);
  EXPECT_EQ(lastStatus(follow(alice.access_token, started.build_id)), "noop");
  json list = call("GET", "/notifications", alice.access_token).json()["notifications"];
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["kind"], "build_done");
  EXPECT_EQ(list[0]["body"], "Finished without changes: nothing needed doing.");
  // The key must be absent, not merely null.
  EXPECT_FALSE(list[0].contains("chatThreadId"));
}

TEST_F(BuildsFlow, TwoConcurrentClaimsGrantExactlyOne) {
  Session alice = signIn("alice@example.com");
  Started started = startBuild(alice.access_token, "start a no-op build", "k1");
  // The records are ignored; the call only waits for the build to end so that its notification
  // exists.
  follow(alice.access_token, started.build_id);
  json list = call("GET", "/notifications", alice.access_token).json()["notifications"];
  ASSERT_EQ(list.size(), 1u);
  const std::string claim = "/notifications/" + list[0]["id"].get<std::string>() + "/claim";
  // Holds both racers until `set_value`, so that their requests overlap as closely as possible.
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  auto racer = [&] {
    ready.wait();
    return call("POST", claim, alice.access_token).json()["claimed"].get<bool>();
  };
  // `std::launch::async` forces a separate thread; a deferred task would run only at `get()`, one
  // after the other.
  auto a = std::async(std::launch::async, racer);
  auto b = std::async(std::launch::async, racer);
  go.set_value();
  // Two booleans differ only if exactly one claim was granted.
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(call("POST", claim, alice.access_token).json()["claimed"], false);

  // A claimed notification is no longer delivered to a new stream.
  Started other = startBuild(alice.access_token, "start a failing build", "k2");
  follow(alice.access_token, other.build_id);
  EventStream stream(port(), "GET", "/notifications/stream",
                     {{"Authorization", "Bearer " + alice.access_token}});
  auto first = stream.next();
  ASSERT_TRUE(first);
  // The claimed notification is the older one and would come first if it were still pending.
  EXPECT_NE((*first)["id"], list[0]["id"]);
  EXPECT_EQ((*first)["type"], "notification_id");
}

}  // namespace
}  // namespace lumenary::testing
