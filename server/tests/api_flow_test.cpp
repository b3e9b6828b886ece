// End-to-end tests of `lumenary serve`: each test starts the real executable
// on an ephemeral port with a fresh data directory and drives it over HTTP.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <future>
#include <memory>
#include <regex>
#include <set>
#include <thread>

#include "api_fixture.h"
#include "build_settings.h"
#include "frame_grammar.h"
#include "http/http_util.h"
#include "http_client.h"
#include "rules_fixture.h"
#include "server_process.h"
#include "storage/database.h"

namespace lumenary::testing {
namespace {

// Checks a complete replay log against the client's grammar and the run's lifecycle.
void expectWellFormedLog(const std::vector<json>& frames, const std::string& run_id,
                         const std::string& thread_id, const std::string& final_state) {
  // A fatal failure here leaves only this helper, because ASSERT returns from the function it
  // stands in; the calling test goes on.
  ASSERT_FALSE(frames.empty());
  // Numbering starts at 1 and has no gaps, so a lost, doubled or reordered frame breaks the
  // comparison at that point.
  int64_t expected_seq = 1;
  for (const json& frame : frames) {
    EXPECT_EQ(refuseCanonicalFrame(frame), std::nullopt) << frame.dump();
    // Heartbeats must satisfy the grammar too, but they take no number of their own, so they are
    // skipped before the counter moves.
    if (frame["type"] == "heartbeat") continue;
    EXPECT_EQ(frame["seq"], expected_seq++) << frame.dump();
    EXPECT_EQ(frame["runId"], run_id);
    EXPECT_EQ(frame["threadId"], thread_id);
  }
  // The opening is fixed: accepted, then queued to running, then the chat session. These checks go
  // by index, so a frame added among the first three breaks them. The last frame must be the state
  // change that ends the run.
  EXPECT_EQ(frames.front()["type"], "run.accepted");
  EXPECT_EQ(frames[1]["type"], "run.state_changed");
  EXPECT_EQ(frames[1]["data"]["from"], "queued");
  EXPECT_EQ(frames[1]["data"]["state"], "running");
  EXPECT_EQ(frames[2]["type"], "chat.session");
  EXPECT_EQ(frames.back()["type"], "run.state_changed");
  EXPECT_EQ(frames.back()["data"]["state"], final_state);
}

TEST_F(ApiFlow, HealthAndModelsNeedNoSignIn) {
  HttpResponse health = call("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_FALSE(health.header("x-request-id").empty());
  HttpResponse models = call("GET", "/models");
  ASSERT_EQ(models.status, 200);
  json body = models.json();
  EXPECT_EQ(body["defaultModelId"], "local");
  std::set<std::string> available;
  for (const json& model : body["models"]) {
    EXPECT_TRUE(model["displayName"].is_string());
    EXPECT_TRUE(model["provider"].is_string());
    if (model["available"] == true) available.insert(model["id"].get<std::string>());
  }
  // Provider models are listed too, but need a signed-in user's key.
  EXPECT_GT(body["models"].size(), 2u);
  // Comparing the whole set also catches a provider model shown as available to a caller who sent
  // no token.
  EXPECT_EQ(available, (std::set<std::string>{"local", "demo"}));
}

TEST_F(ApiFlow, SignInRoundTripGivesEachEmailItsOwnPrincipal) {
  Session alice = signIn("alice@example.com");
  // Uses the server's own address for the callback, where the first sign-in used the default one,
  // so both forms of redirect are covered.
  Session bob =
      signIn("bob@example.com", "http://127.0.0.1:" + std::to_string(port()) + "/callback");
  EXPECT_NE(alice.user_id, bob.user_id);
  HttpResponse me = call("GET", "/me", alice.access_token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.json()["user"]["id"], alice.user_id);
  EXPECT_EQ(me.json()["user"]["email"], "alice@example.com");
  // Signing in again with a known email has to find the same user and not create another.
  EXPECT_EQ(signIn("alice@example.com").user_id, alice.user_id);
}

TEST_F(ApiFlow, AuthorizationCodeWorksOnce) {
  HttpResponse authorize = call(
      "GET", "/auth/authorize-url?redirect_uri=" + urlEncode("http://localhost:4747/callback") +
                 "&state=s");
  std::string url = authorize.json()["url"];
  // The search text "request=" is 8 characters long, so adding 8 lands on the value. The id is
  // taken to the end of the URL, so the parameter has to stay last.
  std::string request_id = url.substr(url.find("request=") + 8);
  HttpResponse login = httpRequest(port(), "POST", "/auth/login",
                                   {{"Content-Type", "application/x-www-form-urlencoded"}},
                                   "request=" + request_id + "&email=carol%40example.com");
  auto query =
      server::parseQuery(login.header("location").substr(login.header("location").find('?') + 1));
  const std::string body = json{{"code", query["code"]}}.dump();
  EXPECT_EQ(call("POST", "/auth/token", "", body).status, 200);
  // Sends exactly the same exchange again. The code was spent by the first one, so the answer is a
  // client error with its own code and not a second pair of tokens.
  HttpResponse again = call("POST", "/auth/token", "", body);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["code"], "INVALID_GRANT");
  // The login request is spent as well.
  HttpResponse replayed = httpRequest(port(), "POST", "/auth/login",
                                      {{"Content-Type", "application/x-www-form-urlencoded"}},
                                      "request=" + request_id + "&email=carol%40example.com");
  // Only the redirect matters: another 302 would hand out a new code for a login request already
  // used.
  EXPECT_NE(replayed.status, 302);
}

TEST_F(ApiFlow, RefusesRedirectUrisOutsideTheAllowList) {
  // Each address misses the permitted local callback in another way: host, path, scheme, or extra
  // text at the end. The last one would pass if the check compared only the beginning.
  for (const std::string uri :
       {"http://evil.example/callback", "http://localhost:4747/other",
        "https://localhost:4747/callback", "http://localhost:4747/callback.evil.example"}) {
    HttpResponse response =
        call("GET", "/auth/authorize-url?redirect_uri=" + urlEncode(uri) + "&state=s");
    EXPECT_EQ(response.status, 400) << uri;
    EXPECT_EQ(response.json()["code"], "REDIRECT_URI_NOT_ALLOWED") << uri;
  }
}

TEST_F(ApiFlow, RefreshRotatesBothTokens) {
  Session session = signIn("dana@example.com");
  HttpResponse refreshed =
      call("POST", "/auth/refresh", "", json{{"refresh_token", session.refresh_token}}.dump());
  ASSERT_EQ(refreshed.status, 200) << refreshed.body;
  json body = refreshed.json();
  // Both tokens must be new. If one were handed back unchanged, the checks below that the old ones
  // are refused could not hold.
  EXPECT_NE(body["accessToken"], session.access_token);
  EXPECT_NE(body["refreshToken"], session.refresh_token);
  EXPECT_EQ(body["user"]["id"], session.user_id);
  EXPECT_EQ(call("GET", "/me", body["accessToken"]).status, 200);
  // The old access token stops working at the refresh and does not wait for its expiry.
  EXPECT_EQ(call("GET", "/me", session.access_token).status, 401);
  HttpResponse reused =
      call("POST", "/auth/refresh", "", json{{"refresh_token", session.refresh_token}}.dump());
  // A refresh token is good for one use; the second attempt is refused although the first
  // succeeded.
  EXPECT_EQ(reused.status, 401);
  EXPECT_EQ(reused.json()["code"], "INVALID_REFRESH_TOKEN");
}

TEST_F(ApiFlow, ApiTokensAuthenticateUntilRevoked) {
  Session session = signIn("erin@example.com");
  HttpResponse created =
      call("POST", "/tokens", session.access_token, json{{"name", "Desktop ingest daemon"}}.dump());
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string token = created.json()["token"];
  // The prefix is read from the build settings, so the test follows a change made there. Searching
  // from position 0 makes this a test of how the token starts.
  EXPECT_EQ(token.rfind(build_settings::kApiTokenPrefix, 0), 0u);
  HttpResponse me = call("GET", "/me", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.json()["user"]["id"], session.user_id);
  json listed = call("GET", "/tokens", session.access_token).json()["tokens"];
  ASSERT_EQ(listed.size(), 1u);
  // Searches the whole entry as text, so the secret would be found in whichever field it appeared.
  EXPECT_EQ(listed[0].dump().find(token), std::string::npos) << "the secret is never listed";
  EXPECT_TRUE(listed[0]["revoked_at"].is_null());
  const std::string id = created.json()["id"];
  // Revoking goes by the token's id, since the list does not give the secret. The token worked a
  // few lines above, so the 401 that follows comes from the revocation.
  EXPECT_EQ(call("DELETE", "/tokens/" + id, session.access_token).status, 200);
  EXPECT_EQ(call("GET", "/me", token).status, 401);
}

TEST_F(ApiFlow, PreferencesMergePerUserAndRulesAreEmpty) {
  Session fay = signIn("fay@example.com");
  Session gus = signIn("gus@example.com");
  EXPECT_EQ(call("GET", "/preferences", fay.access_token).json(),
            json({{"preferences", json::object()}}));

  // Sends just the changed keys. The results below depend on what earlier patches stored, so the
  // order of these steps matters.
  auto patch = [&](const Session& session, const json& changes) {
    return call("PATCH", "/preferences", session.access_token,
                json{{"preferences", changes}}.dump());
  };
  EXPECT_EQ(patch(fay, {{"anonymousMode", true}}).json()["preferences"],
            json({{"anonymousMode", true}}));
  // Adding the theme leaves anonymousMode in place: a patch merges and does not overwrite the
  // whole object.
  EXPECT_EQ(patch(fay, {{"theme", "dark"}}).json()["preferences"],
            json({{"anonymousMode", true}, {"theme", "dark"}}));
  // A null removes the key from the stored preferences, so the result has no theme entry and not
  // one set to null.
  EXPECT_EQ(patch(fay, {{"theme", nullptr}}).json()["preferences"],
            json({{"anonymousMode", true}}));
  // Reads the value back in a separate request, which shows that the merge was stored and not just
  // echoed in the reply.
  EXPECT_EQ(call("GET", "/preferences", fay.access_token).json()["preferences"],
            json({{"anonymousMode", true}}));
  EXPECT_EQ(call("GET", "/preferences", gus.access_token).json()["preferences"], json::object());

  // Three ways to be wrong: JSON that is not an object, preferences of the wrong type, and text
  // that is not JSON. Each must give a 400 with an error code.
  for (const std::string& bad :
       {std::string("[1]"), std::string(R"({"preferences":5})"), std::string("not json")}) {
    HttpResponse refused = call("PATCH", "/preferences", fay.access_token, bad);
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_TRUE(refused.json().contains("code")) << bad;
  }
  EXPECT_EQ(call("GET", "/preferences").status, 401);

  json rules = call("GET", "/me/rules", fay.access_token).json();
  // With no memory stored there is nothing to mine, so mining is false on the very first read.
  // Compare the test of mined rules, where the first read starts the work.
  EXPECT_EQ(rules, json({{"mining", false},
                         {"rules", json::array()},
                         {"emerging", json::array()},
                         {"enforced", json::array()}}));
}

TEST_F(ApiFlow, UnauthenticatedRequestsGetJsonErrors) {
  for (const auto& [method, path] :
       std::vector<std::pair<std::string, std::string>>{{"GET", "/me"},
                                                        {"GET", "/sessions"},
                                                        {"GET", "/runs?limit=5"},
                                                        {"GET", "/runs/run_x/events?after_seq=0"},
                                                        {"POST", "/chat"}}) {
    // The chat body is an empty object, which holds no message. The answer is still 401, so
    // sign-in is checked before the body is.
    HttpResponse response = call(method, path, "lat_not-a-token", method == "POST" ? "{}" : "");
    EXPECT_EQ(response.status, 401) << path;
    EXPECT_EQ(response.json()["code"], "UNAUTHORIZED") << path;
    EXPECT_TRUE(response.json()["error"].is_string());
    EXPECT_FALSE(response.header("x-request-id").empty());
  }
}

// An unknown path is a 404 before sign-in is checked; a known path asks for
// sign-in first and only then refuses a method it lacks. Mounted domains ask
// for sign-in before anything else.
TEST_F(ApiFlow, UnknownPathsWrongMethodsAndMissingSignInAnswerInThatOrder) {
  // One user serves all cases; each case decides whether to send that token, so the pairs with and
  // without it show which check comes first.
  const Session s = signIn("routes@example.com");
  struct Case {
    std::string method;
    std::string path;
    bool signed_in;
    int status;
    std::string code;
  };
  // Read the rows in pairs. PUT /sessions is 401 without a token and 405 with one, while
  // /sessions/a/b is 404 either way. POST /health is a 404 and not a 405. The last row shows a
  // mounted domain: its path does not exist, yet the missing sign-in is reported first.
  const std::vector<Case> cases = {
      {"GET", "/sessions/a/b", false, 404, "NOT_FOUND"},
      {"GET", "/sessions/a/b", true, 404, "NOT_FOUND"},
      {"GET", "/me/rules/r1", true, 404, "NOT_FOUND"},
      {"GET", "/usage/sessions/t/extra", true, 404, "NOT_FOUND"},
      {"GET", "/profile", true, 404, "NOT_FOUND"},
      {"POST", "/health", false, 404, "NOT_FOUND"},
      {"POST", "/models", true, 404, "NOT_FOUND"},
      {"PUT", "/sessions", false, 401, "UNAUTHORIZED"},
      {"PUT", "/sessions", true, 405, "METHOD_NOT_ALLOWED"},
      {"POST", "/me", true, 405, "METHOD_NOT_ALLOWED"},
      {"POST", "/me/profile", false, 401, "UNAUTHORIZED"},
      {"POST", "/me/profile", true, 405, "METHOD_NOT_ALLOWED"},
      {"PUT", "/me/rules", true, 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/me/corrections", true, 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/me/rules/r1/accept", true, 405, "METHOD_NOT_ALLOWED"},
      {"PATCH", "/model-keys/active", true, 405, "METHOD_NOT_ALLOWED"},
      {"PUT", "/connections/catalog", true, 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/devices/register", true, 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/account", false, 401, "UNAUTHORIZED"},
      {"GET", "/account", true, 405, "METHOD_NOT_ALLOWED"},
      {"GET", "/builds/no/such/path", false, 401, "UNAUTHORIZED"},
  };
  for (const Case& c : cases) {
    const std::string label = c.method + " " + c.path + (c.signed_in ? " (signed in)" : "");
    HttpResponse response = call(c.method, c.path, c.signed_in ? s.access_token : "");
    EXPECT_EQ(response.status, c.status) << label << ": " << response.body;
    EXPECT_EQ(response.json()["code"], c.code) << label;
    if (c.status == 404) {
      // The message repeats the method and path as sent, so a 404 tells the caller which request
      // was not understood.
      EXPECT_EQ(response.json()["error"], "No such operation: " + c.method + " " + c.path);
    } else if (c.status == 405) {
      EXPECT_EQ(response.json()["error"], "Method not allowed") << label;
    }
  }
}

TEST_F(ApiFlow, DurableRunLogIsWellFormedAndReplaysFromAnyCursor) {
  Session s = signIn("frank@example.com");
  // The wording steers the demo model: asking for a tool call produces the tool frames that are
  // looked for below.
  auto [run_id, thread_id] = runTurn(s.access_token, chatBody("Please make a tool call", "key-1"));
  ASSERT_FALSE(run_id.empty());
  std::vector<json> log = replay(s.access_token, run_id, 0);
  expectWellFormedLog(log, run_id, thread_id, "succeeded");
  std::set<std::string> types;
  for (const json& frame : log) types.insert(frame["type"].get<std::string>());
  for (const char* type :
       {"chat.tool_use_start", "chat.tool_use_end", "chat.token", "chat.step_usage", "chat.done"}) {
    EXPECT_TRUE(types.count(type)) << type;
  }
  // The log is numbered from 1 without gaps, so the last seq is also the number of numbered
  // frames.
  const int64_t last = log.back()["seq"];
  // Covers a cursor near the start, in the middle, one before the end, and at the end, where the
  // tail must be empty.
  for (int64_t cursor : {int64_t{1}, int64_t{3}, last / 2, last - 1, last}) {
    std::vector<json> tail = replay(s.access_token, run_id, cursor);
    // The frame with seq n sits at index n - 1, so what follows cursor 3 starts at log[3], which
    // has seq 4. This index arithmetic needs a log free of heartbeats, which have no seq.
    ASSERT_EQ(tail.size(), log.size() - static_cast<size_t>(cursor)) << cursor;
    for (size_t i = 0; i < tail.size(); ++i) EXPECT_EQ(tail[i], log[cursor + i]);
  }
}

TEST_F(ApiFlow, SameIdempotencyKeyNeverMakesASecondRun) {
  Session s = signIn("gina@example.com");
  const json body = chatBody("Hello", "same-key", std::nullopt, "local");
  auto first = openChat(s.access_token, body);
  // Sent while the first stream is still open and unread, so the repeat has to be matched by its
  // key and not by a finished answer.
  auto second = openChat(s.access_token, body);
  EXPECT_EQ(first->header("idempotency-key"), "same-key");
  EXPECT_EQ(first->header("x-run-id"), second->header("x-run-id"));
  EXPECT_EQ(first->header("x-thread-id"), second->header("x-thread-id"));

  // Many submissions of one new key at once.
  std::vector<std::future<std::string>> racers;
  for (int i = 0; i < 6; ++i) {
    // The async policy gives each submission its own thread. Under the default policy they could
    // be deferred and run one after another in get(), and nothing would race.
    racers.push_back(std::async(std::launch::async, [&] {
      auto stream = openChat(s.access_token, chatBody("Race", "racing-key", std::nullopt, "local"));
      return stream->header("x-run-id");
    }));
  }
  std::set<std::string> run_ids;
  // get() waits for each submission and rethrows what it threw, so a failed request ends the test
  // and is not lost.
  for (auto& racer : racers) run_ids.insert(racer.get());
  EXPECT_EQ(run_ids.size(), 1u);
  EXPECT_FALSE(run_ids.begin()->empty());

  json runs = call("GET", "/runs?limit=500", s.access_token).json()["runs"];
  // One run for "same-key" and one for "racing-key", although eight submissions were made in all.
  EXPECT_EQ(runs.size(), 2u);

  // The key with another message is a different request, not a repeat.
  HttpResponse reused = call("POST", "/chat", s.access_token,
                             chatBody("Something else", "same-key", std::nullopt, "local").dump(),
                             {{"Idempotency-Key", "same-key"}});
  // The key is tied to the message it first came with. Returning the first run here would answer a
  // question that was not asked.
  EXPECT_EQ(reused.status, 422);
}

TEST_F(ApiFlow, BusyConversationRefusesANewTurnAndHeartbeatsWhileWaiting) {
  Session s = signIn("hana@example.com");
  // This message makes the demo run stop for approval, and the 700 ms wait from kFastPace keeps it
  // unfinished while the next request is made.
  auto chat = openChat(s.access_token, chatBody("This needs your approval", "wait-1"));
  const std::string run_id = chat->header("x-run-id");
  const std::string thread_id = chat->header("x-thread-id");
  // Uses a new key, since the first key would mark it as a repeat. The request has to arrive
  // before the approval wait is over, so no slow step belongs between the two.
  HttpResponse busy =
      call("POST", "/chat", s.access_token, chatBody("Next", "wait-2", thread_id).dump(),
           {{"Idempotency-Key", "wait-2"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.json()["code"], "THREAD_BUSY");

  // Follows the live run to its end, so all the heartbeats sent during the wait are in the result.
  std::vector<json> frames = replay(s.access_token, run_id, 0);
  expectWellFormedLog(frames, run_id, thread_id, "succeeded");
  // Holds the seq of the last numbered frame. Each heartbeat must name that number, so a client
  // that reconnects after one knows where to resume.
  int64_t cursor = 0;
  int heartbeats_while_waiting = 0;
  bool waiting = false;
  for (const json& frame : frames) {
    if (frame["type"] == "heartbeat") {
      EXPECT_EQ(frame["afterSeq"], cursor);
      if (waiting) ++heartbeats_while_waiting;
      continue;
    }
    cursor = frame["seq"];
    if (frame["type"] == "run.state_changed") {
      // Set again at each state change, so only heartbeats between entering and leaving the
      // approval state are counted.
      waiting = frame["data"]["state"] == "waiting_for_approval";
      if (waiting) EXPECT_EQ(frame["data"]["stateCategory"], "waiting");
    }
  }
  // A 700 ms wait at 100 ms a beat leaves room for about seven. Asking for two keeps the test
  // steady on a slow machine.
  EXPECT_GE(heartbeats_while_waiting, 2);
  chat->rest();
  // Once the run has ended the conversation takes the next turn.
  auto [next_run, next_thread] = runTurn(s.access_token, chatBody("Next", "wait-3", thread_id));
  // The same thread with a new run id shows that the turn was added to the conversation and did
  // not replay the first run.
  EXPECT_EQ(next_thread, thread_id);
  EXPECT_NE(next_run, run_id);
}

TEST_F(ApiFlow, AnonymousTurnIsTransient) {
  Session s = signIn("ivan@example.com");
  auto stream =
      openChat(s.access_token, chatBody("Just between us", "anon-1", std::nullopt, "local", true));
  ASSERT_EQ(stream->status(), 200);
  // There is no durable run behind an anonymous turn, so the reply carries no run id and there is
  // no log to replay.
  EXPECT_TRUE(stream->header("x-run-id").empty());
  std::vector<json> events = stream->rest();
  // At least a session event, something in between, and done. The check is fatal because front()
  // and back() need events to look at.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["type"], "session");
  EXPECT_EQ(events.back()["type"], "done");
  for (const json& event : events) {
    EXPECT_TRUE(validChatEvent(event, event["type"])) << event.dump();
  }
  const std::string thread_id = events.front()["threadId"];
  // The turn leaves no trace in the lists of conversations and runs, although its thread id was
  // given to the client.
  EXPECT_TRUE(call("GET", "/sessions", s.access_token).json()["sessions"].empty());
  EXPECT_TRUE(call("GET", "/runs", s.access_token).json()["runs"].empty());
  // The transient thread can still be deleted by its id, once; the second attempt finds nothing.
  EXPECT_EQ(call("DELETE", "/sessions/" + thread_id, s.access_token).status, 200);
  EXPECT_EQ(call("DELETE", "/sessions/" + thread_id, s.access_token).status, 404);
}

TEST_F(ApiFlow, HistoryHasTheMessageShapesOfTheConversation) {
  Session s = signIn("jane@example.com");
  auto [run1, thread] = runTurn(s.access_token, chatBody("Please make a tool call", "h-1"));
  // This message makes the demo run fail. The request itself still answers 200, which is all
  // runTurn checks; the failure is read from the history below.
  auto [run2, same_thread] = runTurn(s.access_token, chatBody("Now fail the run", "h-2", thread));
  ASSERT_EQ(same_thread, thread);

  json sessions = call("GET", "/sessions", s.access_token).json()["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["threadId"], thread);
  EXPECT_EQ(sessions[0]["title"], "Please make a tool call");
  EXPECT_TRUE(validTimestamp(sessions[0]["updatedAt"]));

  HttpResponse history = call("GET", "/sessions/" + thread, s.access_token);
  ASSERT_EQ(history.status, 200);
  json messages = history.json()["messages"];
  // Two turns with a question and a reply each: index 1 is the first reply and index 3 the failed
  // one.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(
      messages[0],
      (json{{"id", run1 + ":user"}, {"role", "user"}, {"content", "Please make a tool call"}}));
  const json& reply = messages[1];
  EXPECT_EQ(reply["id"], run1 + ":assistant");
  EXPECT_EQ(reply["replyToId"], run1 + ":user");
  EXPECT_EQ(reply["isStreaming"], false);
  EXPECT_FALSE(reply.contains("error"));
  // The tool call splits the answer into text, tool, text. Text blocks are numbered on their own,
  // so the last of the three is text-2.
  ASSERT_EQ(reply["blocks"].size(), 3u);
  EXPECT_EQ(reply["blocks"][0]["kind"], "text");
  EXPECT_EQ(reply["blocks"][0]["id"], "text-1");
  EXPECT_EQ(reply["blocks"][1]["kind"], "tool");
  // The run is over, so the tool's phase must not be shown as still active.
  EXPECT_EQ(reply["blocks"][1]["phase"]["active"], false);
  EXPECT_TRUE(reply["blocks"][1]["phase"]["data"]["tool"]["resultPreview"].is_string());
  EXPECT_EQ(reply["blocks"][2]["id"], "text-2");
  EXPECT_EQ(reply["generatingPhase"]["kind"], "generating");
  EXPECT_EQ(reply["generatingPhase"]["label"].get<std::string>().rfind("Generated ", 0), 0u);
  EXPECT_EQ(reply["generatingPhase"]["data"]["tokenUsage"]["model"], "demo");

  const json& failed = messages[3];
  EXPECT_EQ(failed["replyToId"], run2 + ":user");
  // Fatal, because the next line reads the value as a string and would throw on another type.
  ASSERT_TRUE(failed["error"].is_string());
  EXPECT_NE(failed["error"].get<std::string>().find("failed"), std::string::npos);
}

TEST_F(ApiFlow, UsageAddsUpTheConversationsTurns) {
  Session s = signIn("kim@example.com");
  auto [run1, thread] = runTurn(s.access_token, chatBody("Please make a tool call", "u-1"));
  runTurn(s.access_token, chatBody("And a code block", "u-2", thread));
  // Collects the expected figures from the run logs, so the usage route is checked against what
  // the runs themselves reported and not against fixed numbers.
  json totals = {{"input", 0}, {"output", 0}, {"cacheRead", 0}, {"costUsd", 0.0}};
  int64_t steps = 0;
  const json runs = call("GET", "/runs", s.access_token).json()["runs"];
  ASSERT_EQ(runs.size(), 2u);
  for (const json& run : runs) {
    for (const json& frame : replay(s.access_token, run["id"], 0)) {
      // Steps and tokens come from different frames: each step_usage frame counts as one call,
      // while the amounts are taken from chat.done alone. Adding both would count the tokens
      // twice.
      if (frame["type"] == "chat.step_usage") ++steps;
      if (frame["type"] != "chat.done") continue;
      const json& usage = frame["data"]["usage"];
      for (const char* key : {"input", "output", "cacheRead"}) {
        totals[key] = totals[key].get<int64_t>() + usage[key].get<int64_t>();
      }
      totals["costUsd"] = totals["costUsd"].get<double>() + usage["costUsd"].get<double>();
    }
  }
  HttpResponse usage = call("GET", "/usage/sessions/" + thread, s.access_token);
  ASSERT_EQ(usage.status, 200);
  json body = usage.json();
  EXPECT_EQ(body["threadId"], thread);
  // Calls are model steps, not turns, so this number need not be 2 for the two runs.
  EXPECT_EQ(body["calls"], steps);
  EXPECT_EQ(body["inputTokens"], totals["input"]);
  EXPECT_EQ(body["outputTokens"], totals["output"]);
  EXPECT_EQ(body["cacheReadTokens"], totals["cacheRead"]);
  EXPECT_EQ(body["cacheWriteTokens"], 0);
  // Sums of doubles can differ in the last digits with the order of adding, so the costs are
  // compared within a small tolerance.
  EXPECT_NEAR(body["costUsd"].get<double>(), totals["costUsd"].get<double>(), 1e-9);
  // Guards against a pass in which both sides are zero.
  EXPECT_GT(body["costUsd"].get<double>(), 0);
}

TEST_F(ApiFlow, DeletingAConversationRemovesItsHistoryAndRuns) {
  Session s = signIn("liam@example.com");
  auto [run_id, thread] = runTurn(s.access_token, chatBody("Hello", "d-1", std::nullopt, "local"));
  // A second conversation that must survive, so that a delete reaching too far is noticed.
  auto [other_run, other_thread] = runTurn(s.access_token, chatBody("Keep me", "d-2"));
  EXPECT_EQ(call("DELETE", "/sessions/" + thread, s.access_token).status, 200);
  json sessions = call("GET", "/sessions", s.access_token).json()["sessions"];
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0]["threadId"], other_thread);
  EXPECT_EQ(call("GET", "/sessions/" + thread, s.access_token).status, 404);
  // The run is asked for by its own id, which shows that the log went with the conversation and
  // was not just hidden from the list.
  EXPECT_EQ(call("GET", "/runs/" + run_id + "/events?after_seq=0", s.access_token).status, 404);
  EXPECT_EQ(call("DELETE", "/sessions/" + thread, s.access_token).status, 404);
}

TEST_F(ApiFlow, AnotherUsersDataIsNotFound) {
  Session owner = signIn("mia@example.com");
  Session other = signIn("noah@example.com");
  auto [run_id, thread] =
      runTurn(owner.access_token, chatBody("Mine", "o-1", std::nullopt, "local"));
  // The answer is the same 404 as for an id that does not exist, so it does not tell the other
  // user that the run is there.
  EXPECT_EQ(call("GET", "/runs/" + run_id + "/events?after_seq=0", other.access_token).status, 404);
  EXPECT_EQ(call("GET", "/sessions/" + thread, other.access_token).status, 404);
  EXPECT_EQ(call("DELETE", "/sessions/" + thread, other.access_token).status, 404);
  HttpResponse reply =
      call("POST", "/chat", other.access_token, chatBody("Into yours", "o-2", thread).dump(),
           {{"Idempotency-Key", "o-2"}});
  EXPECT_EQ(reply.status, 404);
  // The refused turn must not leave a run behind on the sender's account either.
  EXPECT_TRUE(call("GET", "/runs", other.access_token).json()["runs"].empty());
}

TEST_F(ApiFlow, ASecondServerRefusesTheSameDataDirectory) {
  // Starting the second process has to fail in the constructor. The server from SetUp holds the
  // directory, and the next line checks that the attempt did not disturb it.
  EXPECT_THROW(ServerProcess second(data_.path(), kFastPace), std::runtime_error);
  EXPECT_EQ(call("GET", "/health").status, 200);
}

TEST_F(ApiFlow, MinedRulesAreSuggestedAndEveryRunIsHeldToTheEnforcedOnes) {
  Session s = signIn("rosa@example.com");
  // Writes the history straight into the running server's data directory, so the server has to
  // notice it on a later read and not through an upload.
  insertMemory(data_.path(), s.user_id, loadLabelledHistory(labelledHistoryPath()).sessions);

  // The first read notices the new memory and mines it in the background.
  json rules = call("GET", "/me/rules", s.access_token).json();
  EXPECT_EQ(rules["mining"], true);
  // Polls for up to 5 seconds, 100 tries 50 ms apart, and stops as soon as mining is done.
  for (int i = 0; i < 100 && rules["mining"] == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    rules = call("GET", "/me/rules", s.access_token).json();
  }
  // Fatal, so that a timeout is reported as such and not as a wrong number of rules.
  ASSERT_EQ(rules["mining"], false);
  ASSERT_EQ(rules["rules"].size(), 8u) << rules.dump(2);
  const json pnpm = rules["rules"][0];
  EXPECT_EQ(pnpm["rule"], "Use pnpm, not npm.");
  EXPECT_EQ(pnpm["occurrences"], 5);
  // Each of the five occurrences is backed by a piece of evidence, so the two numbers agree.
  EXPECT_EQ(pnpm["evidence"].size(), 5u);
  EXPECT_EQ(call("GET", "/me/profile", s.access_token).json()["profile"]["stats"]["conversations"],
            44);

  // Joins the token deltas of one reply into its full text. The local model ends its answer with
  // the rules it was given, which makes them visible to the test.
  auto replyTo = [&](const std::string& message, const std::string& key) {
    auto stream = openChat(s.access_token, chatBody(message, key, std::nullopt, "local"));
    EXPECT_EQ(stream->status(), 200);
    std::string text;
    for (const json& event : stream->rest()) {
      if (event["type"] == "token") text += event["delta"].get<std::string>();
    }
    return text;
  };
  const std::string id = pnpm["id"];
  EXPECT_EQ(call("POST", "/me/rules/" + id + "/accept", s.access_token).status, 200);
  // Accepting the suggestion is enough to enforce it on the next run. The count and the singular
  // "rule" are part of the text compared.
  EXPECT_TRUE(replyTo("Set up the workspace", "held-1")
                  .ends_with("\nHeld to 1 standing rule.\n\n- Use pnpm, not npm.\n"));
  // A correction is enforced at once, with no suggestion to accept, and is listed after the rule
  // accepted earlier.
  EXPECT_EQ(
      call("POST", "/me/corrections", s.access_token, R"({"rule":"Reply in English."})").status,
      200);
  EXPECT_TRUE(replyTo("Again", "held-2")
                  .ends_with("Held to 2 standing rules.\n\n- Use pnpm, not npm.\n- Reply in "
                             "English.\n"));

  // Removal goes by the rule's text and works alike for an accepted suggestion and a typed
  // correction; each call removes one.
  for (const char* rule : {"Use pnpm, not npm.", "Reply in English."}) {
    EXPECT_EQ(call("POST", "/me/corrections/remove", s.access_token, json{{"rule", rule}}.dump())
                  .json()["removed"],
              1);
  }
  EXPECT_EQ(replyTo("And now", "held-3").find("Held to"), std::string::npos);
  // Accepted stays accepted: it is not suggested again after removal.
  EXPECT_EQ(call("GET", "/me/rules", s.access_token).json()["rules"].size(), 7u);
  // Three different refusals: the rule was already accepted (409), no such rule exists (404), and
  // the action is not one the route knows (400).
  EXPECT_EQ(call("POST", "/me/rules/" + id + "/accept", s.access_token).status, 409);
  EXPECT_EQ(call("POST", "/me/rules/nope/accept", s.access_token).status, 404);
  EXPECT_EQ(call("POST", "/me/rules/" + id + "/archive", s.access_token).status, 400);
}

// Starts no server by itself, so that each test can choose its own flags. A test must call start()
// before any request, because port() reads server_, which is null until then.
class ApiFlowSlow : public ApiFlow {
 protected:
  void SetUp() override {}
};

TEST_F(ApiFlowSlow, ExpiredAccessTokenIsRefused) {
  // The access token lasts one second. The first /me request has to fit into it, so nothing slow
  // belongs between sign-in and that check.
  start({"--access-token-ttl", "1"});
  Session s = signIn("olga@example.com");
  EXPECT_EQ(call("GET", "/me", s.access_token).status, 200);
  // Waits 300 ms beyond the lifetime, so the token has run out even if the clock is read a little
  // late.
  std::this_thread::sleep_for(std::chrono::milliseconds(1300));
  HttpResponse expired = call("GET", "/me", s.access_token);
  EXPECT_EQ(expired.status, 401);
  // The refresh token is not bound by the short lifetime, so the user gets back in without signing
  // in again.
  HttpResponse refreshed =
      call("POST", "/auth/refresh", "", json{{"refresh_token", s.refresh_token}}.dump());
  ASSERT_EQ(refreshed.status, 200);
  EXPECT_EQ(call("GET", "/me", refreshed.json()["accessToken"]).status, 200);
}

TEST_F(ApiFlowSlow, RestartMidRunMarksTheRunInterrupted) {
  // At 200 ms a token the answer is slow enough to be cut off in the middle.
  start({"--token-delay-ms", "200", "--heartbeat-ms", "100"});
  Session s = signIn("pat@example.com");
  auto chat = openChat(s.access_token, chatBody("A long answer please", "r-1"));
  const std::string run_id = chat->header("x-run-id");
  const std::string thread = chat->header("x-thread-id");
  {
    EventStream stream(port(), "GET", "/runs/" + run_id + "/events?after_seq=0",
                       {{"Authorization", "Bearer " + s.access_token}});
    int tokens = 0;
    // Waits until two tokens are in the log, so that there is written text for the later check on
    // what was kept.
    while (tokens < 2) {
      auto frame = stream.next();
      // Fatal, because a stream that ended early has no frame to read and the loop would not reach
      // two tokens.
      ASSERT_TRUE(frame.has_value());
      if ((*frame)["type"] == "chat.token") ++tokens;
    }
  }
  chat.reset();
  // SIGKILL cannot be caught, so the server has no chance to close the run. Whatever marks it as
  // interrupted has to happen at the next start.
  server_->stop(SIGKILL);
  start(kFastPace);

  std::vector<json> log = replay(s.access_token, run_id, 0);
  // The log passes the same check as a normal one: the closing frame added after the restart takes
  // the next seq, with no gap where the process died.
  expectWellFormedLog(log, run_id, thread, "failed");
  EXPECT_EQ(log.back()["data"]["reasonCode"], "process_interrupted");
  json runs = call("GET", "/runs", s.access_token).json()["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["state"], "failed");
  json messages = call("GET", "/sessions/" + thread, s.access_token).json()["messages"];
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(messages[1]["error"].is_string());
  EXPECT_FALSE(messages[1]["blocks"].empty()) << "what was written before the stop is kept";
  // The conversation is usable again.
  auto [next_run, next_thread] = runTurn(s.access_token, chatBody("Again", "r-2", thread));
  // The interrupted run no longer counts as busy, so the thread accepts a turn without any repair
  // by the user.
  EXPECT_EQ(next_thread, thread);
}

TEST_F(ApiFlowSlow, ServesTheInterfaceWithSinglePageFallbackAndCors) {
  TempDir site;
  std::filesystem::create_directories(site.path() / "assets");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // before the server starts.
  std::ofstream(site.path() / "index.html") << "<!doctype html><title>app</title>";
  std::ofstream(site.path() / "terms.html") << "terms";
  std::ofstream(site.path() / "assets" / "app.js") << "console.log(1)";
  start({"--static-dir", site.path().string()});

  struct Case {
    std::string path;
    int status;
    std::string body_part;
  };
  // A path such as /callback that names no file gets the page, because the interface does its own
  // routing. A missing asset gets a 404 instead, as do attempts to climb out of the directory,
  // plain or percent-encoded. Unknown paths below an API route are 404 too and do not fall back to
  // the page.
  for (const Case& c : std::vector<Case>{{"/", 200, "<title>app</title>"},
                                         {"/callback", 200, "<title>app</title>"},
                                         {"/callback?code=x&state=y", 200, "<title>app</title>"},
                                         {"/terms.html", 200, "terms"},
                                         {"/assets/app.js", 200, "console.log"},
                                         {"/assets/missing.js", 404, ""},
                                         {"/../../etc/passwd", 404, ""},
                                         {"/%2e%2e/%2e%2e/etc/passwd", 404, ""},
                                         {"/sessions/unknown/extra", 404, ""}}) {
    HttpResponse response = call("GET", c.path);
    EXPECT_EQ(response.status, c.status) << c.path;
    EXPECT_NE(response.body.find(c.body_part), std::string::npos) << c.path;
  }
  HttpResponse preflight =
      call("OPTIONS", "/chat", "", "",
           {{"Origin", "http://localhost:1420"}, {"Access-Control-Request-Method", "POST"}});
  // The preflight is answered without a token. It names the Idempotency-Key header because
  // browsers refuse to send a custom header that the preflight does not allow, and chat requests
  // carry it.
  EXPECT_EQ(preflight.status, 204);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), "http://localhost:1420");
  EXPECT_NE(preflight.header("access-control-allow-headers").find("Idempotency-Key"),
            std::string::npos);
  HttpResponse foreign = call("GET", "/health", "", "", {{"Origin", "http://evil.example"}});
  // The request is served, but without the header a browser keeps the reply from the foreign page.
  EXPECT_TRUE(foreign.header("access-control-allow-origin").empty());
}

TEST_F(ApiFlow, ThisMachineIsADeviceWithOnePrimaryAndRenames) {
  Session s = signIn("hana@example.com");
  HttpResponse listed = call("GET", "/devices", s.access_token);
  ASSERT_EQ(listed.status, 200) << listed.body;
  json body = listed.json();
  const std::string install_id = body["thisInstallId"];
  ASSERT_FALSE(install_id.empty());
  // Nothing was registered beforehand: the server's own machine is in the list from the first
  // read.
  ASSERT_EQ(body["devices"].size(), 1u);
  json device = body["devices"][0];
  EXPECT_EQ(device["install_id"], install_id);
  // The only device is primary without having been chosen.
  EXPECT_EQ(device["is_primary"], true);
  EXPECT_EQ(device["custom_name"], "");
  EXPECT_FALSE(device["name"].get<std::string>().empty());
  EXPECT_TRUE(device["last_seen_at"].is_string());
  const std::string id = device["id"];

  HttpResponse renamed = call("PUT", "/devices/rename", s.access_token,
                              json{{"deviceId", id}, {"name", "  My desk  "}}.dump());
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  // The typed name goes into custom_name with its spaces, separate from the machine's own name.
  EXPECT_EQ(renamed.json()["devices"][0]["custom_name"], "  My desk  ") << "kept as typed";
  HttpResponse primary =
      call("PUT", "/devices/primary", s.access_token, json{{"deviceId", id}}.dump());
  ASSERT_EQ(primary.status, 200);
  EXPECT_EQ(primary.json()["devices"][0]["is_primary"], true);

  Session other = signIn("ivan@example.com");
  struct Case {
    std::string path;
    json body;
    int status;
  };
  // All requests come from the other user. With a complete body the device is not found for them;
  // with a missing, mistyped or overlong field the answer is 400, so the fields are checked before
  // the device is looked up.
  for (const Case& c : std::vector<Case>{
           {"/devices/rename", {{"deviceId", id}, {"name", "taken"}}, 404},
           {"/devices/primary", {{"deviceId", id}}, 404},
           {"/devices/rename", {{"deviceId", id}}, 400},
           {"/devices/primary", {{"deviceId", 5}}, 400},
           {"/devices/rename", {{"deviceId", id}, {"name", std::string(481, 'x')}}, 400}}) {
    EXPECT_EQ(call("PUT", c.path, other.access_token, c.body.dump()).status, c.status)
        << c.path << " " << c.body.dump();
  }
  EXPECT_EQ(call("GET", "/devices").status, 401);

  // The install id survives a restart: the machine stays the same device.
  server_.reset();
  start(kFastPace);
  // The access token from before the restart is still accepted, so sign-ins are kept on disk as
  // well.
  json again = call("GET", "/devices", s.access_token).json();
  EXPECT_EQ(again["thisInstallId"], install_id);
  ASSERT_EQ(again["devices"].size(), 1u);
  EXPECT_EQ(again["devices"][0]["custom_name"], "  My desk  ");
}

TEST_F(ApiFlow, DeletingTheAccountLeavesNoRowWithTheUsersIdAndEndsEverySession) {
  Session ann = signIn("ann@example.com");
  Session bob = signIn("bob@example.com");
  // Both users get the same kinds of rows. Bob's show later that the scan can find an id where one
  // is stored, and that the deletion stayed within Ann's account.
  for (const Session* who : {&ann, &bob}) {
    runTurn(who->access_token, chatBody("hello", "k-" + who->email));
    ASSERT_EQ(call("POST", "/tokens", who->access_token, json{{"name", "ci"}}.dump()).status, 201);
    ASSERT_EQ(call("GET", "/devices", who->access_token).status, 200);
    ASSERT_EQ(call("PATCH", "/preferences", who->access_token,
                   json{{"preferences", {{"anonymousMode", true}}}}.dump())
                  .status,
              200);
  }
  const std::string api_token =
      call("POST", "/tokens", ann.access_token, json{{"name", "box"}}.dump()).json()["token"];
  ASSERT_EQ(call("GET", "/me", api_token).status, 200);

  HttpResponse deleted = call("DELETE", "/account", ann.access_token);
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  EXPECT_EQ(deleted.json()["deleted"], true);
  // Both kinds of credential must stop working: the one from sign-in and the API token, which was
  // accepted just before.
  for (const std::string& token : {ann.access_token, api_token}) {
    EXPECT_EQ(call("GET", "/me", token).status, 401);
  }
  EXPECT_EQ(
      call("POST", "/auth/refresh", "", json{{"refreshToken", ann.refresh_token}}.dump()).status /
          100,
      4);

  // Nothing in any column of any table still carries the user's id.
  server::Database db(data_.path() / "lumenary.db");
  std::vector<std::string> tables;
  {
    // Takes the table names from the database itself, so a table added later is covered without a
    // change here. SQLite's internal tables are left out.
    server::Statement s = db.prepare(
        "SELECT name FROM pragma_table_list WHERE schema = 'main' AND type = 'table' AND name NOT "
        "LIKE 'sqlite_%'");
    while (s.step()) tables.push_back(s.text(0));
  }
  int64_t bob_rows = 0;
  for (const std::string& table : tables) {
    server::Statement columns = db.prepare("SELECT name FROM pragma_table_info(?)");
    columns.bind(1, table);
    while (columns.step()) {
      // Table and column names cannot be bound as parameters, so they are quoted and joined into
      // the text; the ids are bound. The cast to text lets one query serve columns of any type.
      server::Statement count = db.prepare("SELECT count(*) FROM \"" + table + "\" WHERE CAST(\"" +
                                           columns.text(0) + "\" AS TEXT) IN (?, ?)");
      count.bind(1, ann.user_id).bind(2, bob.user_id);
      ASSERT_TRUE(count.step());
      server::Statement ann_only =
          db.prepare("SELECT count(*) FROM \"" + table + "\" WHERE CAST(\"" + columns.text(0) +
                     "\" AS TEXT) = ?");
      ann_only.bind(1, ann.user_id);
      ASSERT_TRUE(ann_only.step());
      EXPECT_EQ(ann_only.integer(0), 0) << table << "." << columns.text(0);
      // This count covers both users, but Ann's share has just been checked to be zero, so what
      // adds up is Bob's.
      bob_rows += count.integer(0);
    }
  }
  // Also keeps the scan honest: if the query matched nothing at all, the zero counts for Ann would
  // prove nothing.
  EXPECT_GT(bob_rows, 5) << "the other user's data stays";
  EXPECT_EQ(call("GET", "/sessions", bob.access_token).json()["sessions"].size(), 1u);

  Session again = signIn("ann@example.com");
  // The same email now gives a new user with a new id, so nothing kept under the old id could come
  // back. The lists below confirm that the account starts empty.
  EXPECT_NE(again.user_id, ann.user_id);
  EXPECT_EQ(call("GET", "/sessions", again.access_token).json()["sessions"].size(), 0u);
  EXPECT_EQ(call("GET", "/tokens", again.access_token).json()["tokens"].size(), 0u);
  EXPECT_EQ(call("GET", "/preferences", again.access_token).json()["preferences"], json::object());
}

// ---- memory: export upload, profile, corrections ----------------------------

std::string fixtureText(const std::string& name) {
  // The directory comes from a macro set at build time. A file that cannot be opened gives an
  // empty string and no failure here, so look at the path first if an upload is refused.
  std::ifstream in(std::string(LUMENARY_MEMORY_FIXTURES) + "/" + name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST_F(ApiFlow, ExportUploadIsIdempotentPerUserAndFeedsTheProfile) {
  Session ada = signIn("ada@example.com");
  Session bob = signIn("bob@example.com");
  const std::string chatgpt = fixtureText("chatgpt_conversations.json");

  EXPECT_EQ(call("POST", "/ingest/upload?source=chatgpt", "", chatgpt).status, 401);
  HttpResponse unknown = call("POST", "/ingest/upload?source=bard", ada.access_token, chatgpt);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.json()["error"], "source must be chatgpt or claude");

  HttpResponse first = call("POST", "/ingest/upload?source=chatgpt", ada.access_token, chatgpt);
  ASSERT_EQ(first.status, 200) << first.body;
  // The file yields three conversations to store and two that are skipped, and skipped ones are
  // reported and not treated as an error.
  EXPECT_EQ(first.json(), (json{{"source", "chatgpt"},
                                {"inserted", 3},
                                {"updated", 0},
                                {"unchanged", 0},
                                {"skipped", 2}}));
  // Far larger than an ordinary request body: a 3 MB export with 2,000 conversations.
  json big = json::array();
  // 2,000 texts of 1,500 characters make 3,000,000 bytes before any JSON around them. The ids
  // differ so that each counts as its own conversation.
  for (int i = 0; i < 2000; ++i) {
    big.push_back(
        json{{"uuid", "big-" + std::to_string(i)},
             {"name", "Conversation " + std::to_string(i)},
             {"chat_messages", {{{"sender", "human"}, {"text", std::string(1500, 'x')}}}}});
  }
  HttpResponse large = call("POST", "/ingest/upload?source=claude", bob.access_token, big.dump());
  ASSERT_EQ(large.status, 200) << large.body;
  EXPECT_EQ(large.json()["inserted"], 2000);

  HttpResponse again = call("POST", "/ingest/upload?source=chatgpt", ada.access_token, chatgpt);
  // The same three conversations are recognized and not stored again. Bob's large upload in
  // between has no effect on Ada's counts.
  EXPECT_EQ(again.json()["unchanged"], 3);
  EXPECT_EQ(again.json()["inserted"], 0);

  // The text breaks off in the middle of an object. The error must say that the JSON is invalid,
  // and the later count of three shows that nothing of it was stored.
  HttpResponse broken =
      call("POST", "/ingest/upload?source=claude", ada.access_token, R"([{"uuid": "x", )");
  EXPECT_EQ(broken.status, 400);
  EXPECT_NE(broken.json()["error"].get<std::string>().find("not valid JSON"), std::string::npos);

  json profile;
  // The profile is prepared in the background after an upload, so this polls for up to 10 seconds,
  // 100 tries 100 ms apart.
  for (int i = 0; i < 100; ++i) {
    profile = call("GET", "/me/profile", ada.access_token).json()["profile"];
    if (profile["ready"] == true) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  // Repeated after the loop, because the loop also ends when its tries run out.
  EXPECT_EQ(profile["ready"], true);
  EXPECT_EQ(profile["stats"]["conversations"], 3);
  // Ready goes together with all three stored conversations being digested.
  EXPECT_EQ(profile["stats"]["digested"], 3);
  EXPECT_EQ(profile["stats"]["sources"], json::parse(R"([{"source":"chatgpt","count":3}])"));
  EXPECT_EQ(profile["entities"][0]["name"], "Atlas");

  json other = call("GET", "/me/profile", bob.access_token).json()["profile"];
  // Bob's profile counts only his own upload. It is read without waiting for it to be ready, so
  // just the counts of stored conversations are checked.
  EXPECT_EQ(other["stats"]["conversations"], 2000);
  EXPECT_EQ(other["stats"]["sources"], json::parse(R"([{"source":"claude","count":2000}])"));
}

TEST_F(ApiFlow, CorrectionsNeedARule) {
  Session ada = signIn("ada@example.com");
  // A rule of spaces alone counts as blank, and the error is a sentence that can be shown to the
  // user.
  HttpResponse blank = call("POST", "/me/corrections", ada.access_token, R"({"rule": "   "})");
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.json()["error"], "Write the rule you want enforced.");
  HttpResponse added = call("POST", "/me/corrections", ada.access_token,
                            R"({"rule": " Never create barrel files. "})");
  EXPECT_EQ(added.status, 200) << added.body;
  // Searches the raw reply, so the check holds whichever of the lists in it carries the rule.
  EXPECT_NE(call("GET", "/me/rules", ada.access_token).body.find("Never create barrel files."),
            std::string::npos);
  EXPECT_EQ(call("POST", "/me/corrections", "", R"({"rule": "x"})").status, 401);
}

}  // namespace
}  // namespace lumenary::testing
