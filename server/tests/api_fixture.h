// The fixture of the tests that drive `lumenary serve` over HTTP: a real
// server on an ephemeral port with a fresh data directory, sign-in through
// the local login page, and helpers for turns and replays.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "http/http_util.h"
#include "http_client.h"
#include "server_process.h"
#include "sign_in.h"

namespace lumenary::testing {

using nlohmann::json;
using server::urlEncode;

struct Session {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
  std::string email;
};

inline const std::vector<std::string> kFastPace = {
    "--token-delay-ms", "1", "--heartbeat-ms", "100", "--approval-wait-ms", "700"};

class ApiFlow : public ::testing::Test {
 protected:
  void SetUp() override { start(kFastPace); }

  void start(std::vector<std::string> args) {
    server_ = std::make_unique<ServerProcess>(data_.path(), std::move(args));
  }
  uint16_t port() const { return server_->port(); }

  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& token = "", const std::string& body = "",
                    Headers headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return httpRequest(port(), method, target, headers, body);
  }

  // Signed in the way a browser is (the shared helper checks every step).
  Session signIn(const std::string& email,
                 const std::string& redirect = "http://localhost:4747/callback") {
    const SignedIn user = signInAs(port(), email, redirect);
    return Session{user.access_token, user.refresh_token, user.user_id, user.email};
  }

  json chatBody(const std::string& message, const std::string& key,
                std::optional<std::string> thread = std::nullopt, const std::string& model = "demo",
                bool anonymous = false) {
    json body = {
        {"message", message}, {"model", model}, {"anonymous", anonymous}, {"idempotencyKey", key}};
    if (thread) body["threadId"] = *thread;
    return body;
  }

  std::unique_ptr<EventStream> openChat(const std::string& token, const json& body) {
    return std::make_unique<EventStream>(
        port(), "POST", "/chat",
        Headers{{"Authorization", "Bearer " + token},
                {"Content-Type", "application/json"},
                {"Idempotency-Key", body.value("idempotencyKey", std::string())}},
        body.dump());
  }

  // Submits a turn and reads its body to the end; returns the run and thread ids.
  std::pair<std::string, std::string> runTurn(const std::string& token, const json& body) {
    auto stream = openChat(token, body);
    EXPECT_EQ(stream->status(), 200) << stream->readBody();
    std::pair<std::string, std::string> ids{stream->header("x-run-id"),
                                            stream->header("x-thread-id")};
    stream->rest();
    return ids;
  }

  std::vector<json> replay(const std::string& token, const std::string& run_id, int64_t after) {
    EventStream stream(port(), "GET",
                       "/runs/" + urlEncode(run_id) + "/events?after_seq=" + std::to_string(after),
                       {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(stream.status(), 200);
    EXPECT_NE(stream.header("content-type").find("text/event-stream"), std::string::npos);
    return stream.rest();
  }

  TempDir data_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace lumenary::testing
