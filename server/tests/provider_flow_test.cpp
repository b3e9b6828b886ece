// Turns answered by model providers, end to end: the real `lumenary serve`
// talks to a fake provider (both wire formats) on an ephemeral port.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "fake_provider.h"
#include "frame_grammar.h"
#include "http/http_util.h"
#include "http_client.h"
#include "server_process.h"
#include "sign_in.h"
#include "storage/store.h"

extern char** environ;

namespace lumenary::testing {
namespace {

using nlohmann::json;

constexpr const char* kAnthropicModel = "anthropic/claude-sonnet-4-5";
constexpr const char* kCompatibleModel = "openai-compatible/fake-small";
const std::string kFakeText = "Hello from the fake provider.";

struct Turn {
  std::string run_id;
  std::string thread_id;
  std::vector<json> frames;  // the whole run log, replayed from the start

  std::string text() const {
    std::string out;
    for (const json& f : frames) {
      if (f["type"] == "chat.token") out += f["data"]["delta"].get<std::string>();
    }
    return out;
  }
  const json* first(const std::string& type) const {
    for (const json& f : frames) {
      if (f["type"] == type) return &f;
    }
    return nullptr;
  }
  json end() const { return frames.back()["data"]; }
};

bool eventually(const std::function<bool()>& check, int timeout_ms = 5000) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    if (check()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return check();
}

std::string readFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProviderFlow : public ::testing::Test {
 protected:
  void SetUp() override { start(); }

  std::vector<std::string> serverArgs() const {
    return {"--anthropic-base-url",
            fake_.origin(),
            "--openai-base-url",
            fake_.origin() + "/v1",
            "--provider-retry-backoff-ms",
            "50",
            "--heartbeat-ms",
            "100",
            "--token-delay-ms",
            "1"};
  }
  void start() {
    server_ = std::make_unique<ServerProcess>(data_.path(), serverArgs());
    user_ = signInAs(port(), "pat@example.com");
  }
  uint16_t port() const { return server_->port(); }

  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "", bool signed_in = true) {
    Headers headers;
    if (signed_in) headers.emplace_back("Authorization", "Bearer " + user_.access_token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return httpRequest(port(), method, target, headers, body);
  }

  void saveKey(const std::string& provider, const std::string& key) {
    HttpResponse saved = call("POST", "/model-keys/" + provider, json{{"apiKey", key}}.dump());
    ASSERT_EQ(saved.status, 200) << saved.body;
  }

  std::unique_ptr<EventStream> submit(const std::string& message, const std::string& model,
                                      const std::optional<std::string>& thread = std::nullopt) {
    json body = {{"message", message}, {"model", model}, {"idempotencyKey", "k-" + message}};
    if (thread) body["threadId"] = *thread;
    return std::make_unique<EventStream>(
        port(), "POST", "/chat",
        Headers{{"Authorization", "Bearer " + user_.access_token},
                {"Content-Type", "application/json"},
                {"Idempotency-Key", body["idempotencyKey"].get<std::string>()}},
        body.dump());
  }

  std::vector<json> replay(const std::string& run_id) {
    EventStream stream(port(), "GET", "/runs/" + run_id + "/events?after_seq=0",
                       {{"Authorization", "Bearer " + user_.access_token}});
    return stream.rest();
  }

  Turn turn(const std::string& message, const std::string& model,
            const std::optional<std::string>& thread = std::nullopt) {
    auto stream = submit(message, model, thread);
    EXPECT_EQ(stream->status(), 200);
    Turn t{stream->header("x-run-id"), stream->header("x-thread-id"), {}};
    stream->rest();
    for (json& frame : replay(t.run_id)) {
      EXPECT_EQ(refuseCanonicalFrame(frame), std::nullopt) << frame.dump();
      if (frame["type"] != "heartbeat") t.frames.push_back(std::move(frame));
    }
    return t;
  }

  FakeProvider fake_;
  TempDir data_;
  std::unique_ptr<ServerProcess> server_;
  SignedIn user_;
};

struct ProviderCase {
  std::string provider;
  std::string model;
  std::string wire_model;
  int64_t cache_write;  // Chat Completions reports no cache writes
  double cost;          // of the fake's default usage at the model's price
};

void PrintTo(const ProviderCase& c, std::ostream* out) { *out << c.provider; }

class EachProvider : public ProviderFlow, public ::testing::WithParamInterface<ProviderCase> {};

TEST_P(EachProvider, StreamsTheFakesTextExactlyAndRecordsItsUsage) {
  const ProviderCase& c = GetParam();
  saveKey(c.provider, "sk-test-0123456789");
  Turn t = turn("Say hello", c.model);
  EXPECT_EQ(t.text(), kFakeText);
  EXPECT_EQ(t.end()["state"], "succeeded");
  ASSERT_TRUE(t.first("chat.step_usage"));
  const json usage = (*t.first("chat.step_usage"))["data"]["usage"];
  EXPECT_EQ(usage["input"], 21);
  EXPECT_EQ(usage["output"], 7);
  EXPECT_EQ(usage["cacheRead"], 5);
  EXPECT_EQ(usage["cacheWrite"], c.cache_write);
  EXPECT_NEAR(usage["costUsd"].get<double>(), c.cost, 1e-12);
  ASSERT_TRUE(t.first("chat.done"));
  EXPECT_EQ((*t.first("chat.done"))["data"]["model"], c.model);

  // What the provider was sent: the key in its own header, the wire model name, a stream.
  std::vector<ReceivedRequest> requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& sent = requests[0];
  if (c.provider == "anthropic") {
    EXPECT_EQ(sent.headers.at("x-api-key"), "sk-test-0123456789");
    EXPECT_EQ(sent.headers.at("anthropic-version"), "2023-06-01");
    EXPECT_EQ(sent.target, "/v1/messages");
  } else {
    EXPECT_EQ(sent.headers.at("authorization"), "Bearer sk-test-0123456789");
    EXPECT_EQ(sent.target, "/v1/chat/completions");
  }
  EXPECT_EQ(sent.json()["model"], c.wire_model);
  EXPECT_EQ(sent.json()["stream"], true);

  // The same call as one usage row, for the conversation and for the period.
  HttpResponse session_usage = call("GET", "/usage/sessions/" + t.thread_id);
  ASSERT_EQ(session_usage.status, 200) << session_usage.body;
  json session = session_usage.json();
  EXPECT_EQ(session["calls"], 1);
  EXPECT_EQ(session["inputTokens"], 21);
  EXPECT_EQ(session["cacheWriteTokens"], c.cache_write);
  json report = call("GET",
                     "/usage?range=all&since=1970-01-01T00:00:00.000Z&"
                     "timezoneOffsetMinutes=0")
                    .json();
  EXPECT_EQ(report["total"]["calls"], 1);
  EXPECT_NEAR(report["total"]["costUsd"].get<double>(), c.cost, 1e-12);
  EXPECT_EQ(report["total"]["lumenaryCostUsd"], 0.0) << "the user's own key paid";
  ASSERT_EQ(report["byProvider"].size(), 1u);
  EXPECT_EQ(report["byProvider"][0]["key"], c.provider);
  EXPECT_EQ(report["byWorkload"][0]["key"], "interactive");
  EXPECT_EQ(report["bySubsystem"][0]["key"], "chat");
  EXPECT_EQ(report["recent"][0]["model"], c.wire_model);
}

INSTANTIATE_TEST_SUITE_P(
    Providers, EachProvider,
    ::testing::Values(
        // Sonnet 4.5: $3 in, $15 out, $0.30 cache read, $3.75 cache write per million.
        ProviderCase{"anthropic", kAnthropicModel, "claude-sonnet-4-5", 3,
                     (21 * 3.0 + 7 * 15.0 + 5 * 0.30 + 3 * 3.75) / 1e6},
        ProviderCase{"openai-compatible", kCompatibleModel, "fake-small", 0, 0.0}),
    [](const auto& info) {
      return info.param.provider == "anthropic" ? "Anthropic" : "Compatible";
    });

struct FailureCase {
  std::string name;
  std::vector<FakeReply> replies;
  std::string state;
  std::string reason;
  std::string text;          // what the reply keeps
  size_t requests;           // calls made, retries included
  std::string message_part;  // in the chat error
};

void PrintTo(const FailureCase& c, std::ostream* out) { *out << c.name; }

class ProviderFailure : public ProviderFlow, public ::testing::WithParamInterface<FailureCase> {};

FakeReply status(int code, const std::string& message) {
  FakeReply reply;
  reply.status = code;
  reply.error_body =
      json{{"type", "error"}, {"error", {{"type", "some_error"}, {"message", message}}}}.dump();
  return reply;
}

FakeReply cutAfter(int pieces) {
  FakeReply reply;
  reply.cut_after = pieces;
  return reply;
}

TEST_P(ProviderFailure, EndsTheRunHonestlyWithNothingDuplicated) {
  const FailureCase& c = GetParam();
  saveKey("anthropic", "sk-ant-bad-key-000");
  for (const FakeReply& reply : c.replies) fake_.queue(reply);
  Turn t = turn("Hello there", kAnthropicModel);
  EXPECT_EQ(t.text(), c.text);
  EXPECT_EQ(t.end()["state"], c.state);
  EXPECT_EQ(t.end()["reasonCode"], c.reason);
  EXPECT_EQ(fake_.requests().size(), c.requests);
  const json* error = t.first("chat.error");
  if (c.state == "succeeded") {
    EXPECT_EQ(error, nullptr);
  } else {
    ASSERT_NE(error, nullptr);
    const std::string message = (*error)["data"]["message"];
    EXPECT_NE(message.find("Anthropic"), std::string::npos) << message;
    EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
    EXPECT_EQ(message.find("sk-ant-bad-key-000"), std::string::npos) << "never echo the key";
    // The history keeps the text so far and the reason.
    json history = call("GET", "/sessions/" + t.thread_id).json();
    EXPECT_EQ(history["messages"][1]["error"], message);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ProviderFailure,
    ::testing::Values(FailureCase{"BadKey",
                                  {status(401, "invalid x-api-key")},
                                  "failed",
                                  "authorization_needed",
                                  "",
                                  1,
                                  "refused the API key"},
                      FailureCase{"Forbidden",
                                  {status(403, "key disabled")},
                                  "failed",
                                  "authorization_needed",
                                  "",
                                  1,
                                  "key disabled"},
                      FailureCase{"RateLimitedTwice",
                                  {status(429, "slow down"), status(429, "slow down")},
                                  "failed",
                                  "provider_unavailable",
                                  "",
                                  2,
                                  "rate-limiting"},
                      FailureCase{"ServerErrorThenFine",
                                  {status(500, "oops")},
                                  "succeeded",
                                  "execution_completed",
                                  kFakeText,
                                  2,
                                  ""},
                      FailureCase{"OverloadedTwice",
                                  {status(529, "Overloaded"), status(503, "down")},
                                  "failed",
                                  "provider_unavailable",
                                  "",
                                  2,
                                  "unavailable"},
                      FailureCase{"CutBeforeAnyText",
                                  {cutAfter(0), cutAfter(0)},
                                  "failed",
                                  "provider_unavailable",
                                  "",
                                  2,
                                  "lost before the reply began"},
                      FailureCase{"CutMidReply",
                                  {cutAfter(2)},
                                  "failed",
                                  "provider_unavailable",
                                  "Hello from",
                                  1,
                                  "part way"},
                      FailureCase{"RefusedRequest",
                                  {status(400, "prompt is too long")},
                                  "failed",
                                  "model_error",
                                  "",
                                  1,
                                  "prompt is too long"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ProviderFlow, NoKeyMeansAuthorizationNeededWithoutCallingTheProvider) {
  Turn t = turn("Hello", kAnthropicModel);
  EXPECT_EQ(t.end()["state"], "failed");
  EXPECT_EQ(t.end()["reasonCode"], "authorization_needed");
  ASSERT_TRUE(t.first("chat.error"));
  EXPECT_EQ((*t.first("chat.error"))["data"]["message"],
            "No Anthropic API key is saved. Add one in Settings → Models, or choose another "
            "model.");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ProviderFlow, EarlierTurnsAndStandingRulesAreSent) {
  saveKey("anthropic", "sk-ant-1");
  Turn first = turn("What is WAL mode?", kAnthropicModel);
  {
    server::Store store(data_.path());
    store.addEnforcedRule(user_.user_id, "Always answer in British English", "the team's style",
                          "manual", 1);
  }
  FakeReply second;
  second.pieces = {"Second", " answer."};
  fake_.queue(second);
  turn("And why?", kAnthropicModel, first.thread_id);
  // The openai-compatible format carries the same context with the system prompt first.
  turn("Once more", kCompatibleModel, first.thread_id);

  std::vector<ReceivedRequest> requests = fake_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].json()["system"].get<std::string>().find("<standing_rules>"),
            std::string::npos)
      << "no rules, no rules section";
  json anthropic = requests[1].json();
  EXPECT_EQ(anthropic["messages"], json::parse(R"([
    {"role": "user", "content": "What is WAL mode?"},
    {"role": "assistant", "content": "Hello from the fake provider."},
    {"role": "user", "content": "And why?"}])"));
  const std::string system = anthropic["system"];
  EXPECT_NE(system.find("<standing_rules>\n1. Always answer in British English (why: the team's "
                        "style)\n</standing_rules>"),
            std::string::npos)
      << system;

  json compatible = requests[2].json();
  ASSERT_EQ(compatible["messages"].size(), 6u);
  EXPECT_EQ(compatible["messages"][0]["role"], "system");
  EXPECT_EQ(compatible["messages"][0]["content"], system);
  EXPECT_EQ(compatible["messages"][4]["content"], "Second answer.");
  EXPECT_EQ(compatible["messages"][5]["content"], "Once more");
}

TEST_F(ProviderFlow, DeletingTheConversationClosesTheProviderConnection) {
  saveKey("anthropic", "sk-ant-1");
  FakeReply slow;
  slow.pieces = std::vector<std::string>(40, "tick ");
  slow.piece_delay_ms = 250;
  fake_.queue(slow);
  auto stream = submit("Take your time", kAnthropicModel);
  ASSERT_EQ(stream->status(), 200);
  const std::string thread = stream->header("x-thread-id");
  // Wait for the first token, then delete the conversation mid-reply.
  for (;;) {
    auto event = stream->next(5000);
    ASSERT_TRUE(event);
    if ((*event)["type"] == "token") break;
  }
  EXPECT_EQ(call("DELETE", "/sessions/" + thread).status, 200);
  EXPECT_TRUE(eventually([&] { return fake_.clientsGone() == 1; }, 3000))
      << "the provider stream is still open";
  EXPECT_EQ(fake_.openStreams(), 0);
}

TEST_F(ProviderFlow, ASlowProviderBlocksNoOtherConversation) {
  saveKey("anthropic", "sk-ant-1");
  FakeReply slow;
  slow.first_byte_delay_ms = 4000;
  fake_.queue(slow);
  auto waiting = submit("Slow one", kAnthropicModel);
  ASSERT_EQ(waiting->status(), 200);
  ASSERT_TRUE(eventually([&] { return fake_.openStreams() == 1; }));
  // Meanwhile another conversation is answered and replayed in full.
  Turn other = turn("Quick one", "local");
  EXPECT_EQ(other.end()["state"], "succeeded");
  EXPECT_EQ(fake_.openStreams(), 1) << "the slow provider has not even answered yet";
  std::vector<json> rest = waiting->rest(15000);
  std::string text;
  for (const json& event : rest) {
    if (event["type"] == "token") text += event["delta"].get<std::string>();
  }
  EXPECT_EQ(text, kFakeText);
}

TEST_F(ProviderFlow, KeysAreSealedListedAndDriveTheActiveSource) {
  json keys = call("GET", "/model-keys").json();
  EXPECT_EQ(keys, json::parse(R"({"activeSource": "local", "keys": [
    {"provider": "anthropic", "configured": false, "updatedAt": null},
    {"provider": "openai", "configured": false, "updatedAt": null},
    {"provider": "openai-compatible", "configured": false, "updatedAt": null}]})"));

  struct Refusal {
    std::string method, target, body;
    int status;
  };
  for (const Refusal& r : std::vector<Refusal>{
           {"PUT", "/model-keys/active", R"({"source": "anthropic"})", 400},
           {"PUT", "/model-keys/active", R"({"source": "cohere"})", 400},
           {"PUT", "/model-keys/active", R"({})", 400},
           {"POST", "/model-keys/cohere", R"({"apiKey": "x"})", 404},
           {"POST", "/model-keys/anthropic", R"({"apiKey": "   "})", 400},
           {"POST", "/model-keys/anthropic", R"({"apiKey": "a\r\nX-Evil: 1"})", 400},
           {"DELETE", "/model-keys/cohere", "", 404},
       }) {
    HttpResponse refused = call(r.method, r.target, r.body);
    EXPECT_EQ(refused.status, r.status) << r.method << " " << r.target << " " << r.body;
    EXPECT_TRUE(refused.json()["error"].is_string());
  }
  EXPECT_EQ(call("GET", "/model-keys", "", false).status, 401);

  const std::string secret = "sk-ant-api03-SECRET-never-in-the-clear";
  saveKey("anthropic", "  " + secret + "\n");
  keys = call("GET", "/model-keys").json();
  EXPECT_EQ(keys["keys"][0]["configured"], true);
  EXPECT_TRUE(keys["keys"][0]["updatedAt"].is_string());
  EXPECT_EQ(keys.dump().find("SECRET"), std::string::npos);

  HttpResponse chosen = call("PUT", "/model-keys/active", R"({"source": "anthropic"})");
  ASSERT_EQ(chosen.status, 200) << chosen.body;
  EXPECT_EQ(chosen.json(), json::parse(R"({"activeSource": "anthropic"})"));

  auto model = [](const json& list, const std::string& id) {
    for (const json& m : list["models"]) {
      if (m["id"] == id) return m;
    }
    return json();
  };
  json mine = call("GET", "/models").json();
  EXPECT_EQ(mine["defaultModelId"], kAnthropicModel);
  EXPECT_EQ(model(mine, kAnthropicModel)["available"], true);
  EXPECT_EQ(model(mine, kAnthropicModel)["displayName"], "Claude Sonnet 4.5");
  EXPECT_EQ(model(mine, kAnthropicModel)["provider"], "Anthropic");
  EXPECT_EQ(model(mine, "openai/gpt-5")["available"], false);
  EXPECT_EQ(model(mine, "local")["available"], true);
  json anonymous = call("GET", "/models", "", false).json();
  EXPECT_EQ(anonymous["defaultModelId"], "local");
  EXPECT_EQ(model(anonymous, kAnthropicModel)["available"], false);

  // The key was used as given, trimmed, and sealed on disk.
  turn("Hi", kAnthropicModel);
  EXPECT_EQ(fake_.requests().at(0).headers.at("x-api-key"), secret);
  for (const char* file : {"lumenary.db", "lumenary.db-wal"}) {
    EXPECT_EQ(readFile(data_.path() / file).find(secret), std::string::npos) << file;
    EXPECT_EQ(readFile(data_.path() / file).find("SECRET"), std::string::npos) << file;
  }

  // Removing the active source's key falls back to "local".
  HttpResponse removed = call("DELETE", "/model-keys/anthropic");
  ASSERT_EQ(removed.status, 200);
  keys = call("GET", "/model-keys").json();
  EXPECT_EQ(keys["activeSource"], "local");
  EXPECT_EQ(keys["keys"][0]["configured"], false);
  EXPECT_EQ(call("GET", "/models").json()["defaultModelId"], "local");
}

TEST_F(ProviderFlow, CompatibleServersModelsAreListedAndNeedNoKey) {
  ASSERT_TRUE(eventually([&] {
    json list = call("GET", "/models", "", false).json();
    for (const json& m : list["models"]) {
      if (m["id"] == kCompatibleModel) return m["available"] == true;
    }
    return false;
  }));
  EXPECT_EQ(fake_.modelListRequests(), 1);
  Turn t = turn("Hi", kCompatibleModel);
  EXPECT_EQ(t.text(), kFakeText);
  EXPECT_EQ(fake_.requests().at(0).headers.count("authorization"), 0u);
  // A key for it can still be saved (a hosted compatible server); the list is asked again.
  saveKey("openai-compatible", "sk-router");
  EXPECT_TRUE(eventually([&] { return fake_.modelListRequests() == 2; }));
  EXPECT_EQ(call("PUT", "/model-keys/active", R"({"source": "openai-compatible"})").status, 200);
  EXPECT_EQ(call("GET", "/models").json()["defaultModelId"], kCompatibleModel);
}

TEST_F(ProviderFlow, BuiltInTurnsAreMeteredTooAndTheDemoCountsAsLumenaryPaid) {
  Turn demo = turn("Hello demo", "demo");
  Turn local = turn("Hello local", "local");
  json report =
      call("GET", "/usage?range=all&since=1970-01-01T00:00:00.000Z&timezoneOffsetMinutes=0").json();
  EXPECT_EQ(report["total"]["calls"], 2);
  EXPECT_GT(report["total"]["costUsd"].get<double>(), 0);
  EXPECT_EQ(report["total"]["lumenaryCostUsd"], report["total"]["costUsd"]);
  ASSERT_EQ(report["byProvider"].size(), 1u);
  EXPECT_EQ(report["byProvider"][0]["key"], "lumenary");
  EXPECT_EQ(call("GET", "/usage/sessions/" + local.thread_id).json()["costUsd"], 0.0);
  // Usage needs a signed-in user.
  EXPECT_EQ(call("GET", "/usage?range=7d", "", false).status, 401);
  EXPECT_EQ(call("GET", "/usage?range=7d&since=last-week").status, 400);
}

// Runs `lumenary serve` expecting it to refuse to start; returns its exit code and stderr.
std::pair<int, std::string> failedStart(const std::filesystem::path& data_dir) {
  std::vector<std::string> args = {LUMENARY_SERVER_EXECUTABLE, "serve", "--port", "0", "--data-dir",
                                   data_dir.string()};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int err[2];
  if (::pipe2(err, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  std::string text;
  if (rc == 0) {
    char buffer[512];
    for (;;) {
      pollfd p{err[0], POLLIN, 0};
      if (::poll(&p, 1, 10000) <= 0) break;
      ssize_t n = ::read(err[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<size_t>(n));
    }
  }
  ::close(err[0]);
  int status = 0;
  if (pid > 0) {
    ::kill(pid, SIGKILL);  // only matters when it wrongly kept running
    ::waitpid(pid, &status, 0);
  }
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

TEST_F(ProviderFlow, AWrongKeyFileFailsLoudlyAtStart) {
  saveKey("anthropic", "sk-ant-1");
  server_->stop(SIGTERM);
  {
    std::ofstream out(data_.path() / "secret.key", std::ios::binary | std::ios::trunc);
    out << std::string(32, 'x');  // the right size, the wrong key
  }
  auto [code, text] = failedStart(data_.path());
  EXPECT_EQ(code, 1);
  EXPECT_NE(text.find("do not open with the secret key file"), std::string::npos) << text;
}

}  // namespace
}  // namespace lumenary::testing
