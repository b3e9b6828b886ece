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

namespace lumenary::testing {

using nlohmann::json;
using server::urlEncode;

// Filled by signIn from the token reply. The access token goes into call() as the bearer token;
// the refresh token is only good for /auth/refresh.
struct Session {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
  std::string email;
};

// Short delays keep the tests quick, but their ratio matters: a 700 ms approval wait has room for
// several 100 ms heartbeats, which one test counts.
inline const std::vector<std::string> kFastPace = {
    "--token-delay-ms", "1", "--heartbeat-ms", "100", "--approval-wait-ms", "700"};

// gtest builds a new fixture object for each test, so each has its own directory and server and no
// state passes between tests.
class ApiFlow : public ::testing::Test {
 protected:
  void SetUp() override { start(kFastPace); }

  // The new process is started before the assignment drops the old one, and a second server
  // refuses a directory in use. To restart, stop or reset server_ first.
  void start(std::vector<std::string> args) {
    server_ = std::make_unique<ServerProcess>(data_.path(), std::move(args));
  }
  uint16_t port() const { return server_->port(); }

  // An empty token sends no Authorization header, and a body that is not empty is labelled JSON
  // whatever it holds. Form posts therefore go through httpRequest directly.
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& token = "", const std::string& body = "",
                    Headers headers = {}) {
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return httpRequest(port(), method, target, headers, body);
  }

  // Authorize URL → login page → form post → redirect with code → token.
  Session signIn(const std::string& email,
                 const std::string& redirect = "http://localhost:4747/callback") {
    // Made from the email so that the check on the redirect shows that this sign-in's own value
    // came back.
    const std::string state = "state-" + email;
    HttpResponse authorize = call("GET", "/auth/authorize-url?redirect_uri=" + urlEncode(redirect) +
                                             "&state=" + urlEncode(state) + "&screen_hint=sign-in");
    EXPECT_EQ(authorize.status, 200) << authorize.body;
    const std::string url = authorize.json()["url"];
    const std::string origin = "http://127.0.0.1:" + std::to_string(port());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The next line relies on it when it cuts the origin off.
    EXPECT_EQ(url.rfind(origin + "/", 0), 0u) << url;
    HttpResponse page = call("GET", url.substr(origin.size()));
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
    EXPECT_NE(page.body.find("name=\"email\""), std::string::npos);
    std::smatch match;
    // The match points into page.body, so the page has to stay alive until the request id has been
    // read from it.
    EXPECT_TRUE(
        std::regex_search(page.body, match, std::regex("name=\"request\" value=\"([0-9a-f]+)\"")));
    HttpResponse login = httpRequest(port(), "POST", "/auth/login",
                                     {{"Content-Type", "application/x-www-form-urlencoded"}},
                                     "request=" + match[1].str() + "&email=" + urlEncode(email));
    // The redirect itself is examined and not followed, so nothing needs to listen at the callback
    // address.
    EXPECT_EQ(login.status, 302) << login.body;
    const std::string location = login.header("location");
    EXPECT_EQ(location.rfind(redirect + "?", 0), 0u) << location;
    auto query = server::parseQuery(location.substr(location.find('?') + 1));
    EXPECT_EQ(query["state"], state);
    EXPECT_FALSE(query["code"].empty());
    HttpResponse token = call("POST", "/auth/token", "", json{{"code", query["code"]}}.dump());
    EXPECT_EQ(token.status, 200) << token.body;
    json body = token.json();
    return Session{body["accessToken"], body["refreshToken"], body["user"]["id"],
                   body["user"]["email"]};
  }

  // Leaving out the thread starts a new conversation, so the key is then missing from the body and
  // not null.
  json chatBody(const std::string& message, const std::string& key,
                std::optional<std::string> thread = std::nullopt, const std::string& model = "demo",
                bool anonymous = false) {
    json body = {
        {"message", message}, {"model", model}, {"anonymous", anonymous}, {"idempotencyKey", key}};
    if (thread) body["threadId"] = *thread;
    return body;
  }

  // Repeats the body's idempotency key in the header. The stream is returned open, so a caller can
  // act while the run is still going.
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
    // Reading to the end means the run is over on return, so a next turn in the same thread is not
    // refused as busy.
    auto stream = openChat(token, body);
    EXPECT_EQ(stream->status(), 200) << stream->readBody();
    std::pair<std::string, std::string> ids{stream->header("x-run-id"),
                                            stream->header("x-thread-id")};
    stream->rest();
    return ids;
  }

  // The cursor is exclusive: 0 gives the log from seq 1. On a run still going, this blocks until
  // the run ends.
  std::vector<json> replay(const std::string& token, const std::string& run_id, int64_t after) {
    EventStream stream(port(), "GET",
                       "/runs/" + urlEncode(run_id) + "/events?after_seq=" + std::to_string(after),
                       {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(stream.status(), 200);
    EXPECT_NE(stream.header("content-type").find("text/event-stream"), std::string::npos);
    return stream.rest();
  }

  // Declared first so that the server is destroyed before its directory. It also outlives a
  // restart, which is how data carries over.
  TempDir data_;
  std::unique_ptr<ServerProcess> server_;
};

}  // namespace lumenary::testing
