/*
 * Answers the local HTTP API. Api::handle splits the path, serves the sign-in and public
 * operations, then authenticates and passes the request to a mounted domain handler or to the
 * first fitting entry of the routes table; other GET and HEAD requests go to the static interface.
 * Chat, uploads and replays enter through submitChat, openUpload and openReplay, which return
 * either a refusal or what the caller needs to go on. Stored conversations live in Store, while an
 * anonymous one is an owner in anonymous_threads_ and a counter in anonymous_turns_, removed
 * together.
 */
#include "api.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <string_view>
#include <system_error>

#include "base/ids.h"
#include "build_settings.h"
#include "http/http_util.h"
#include "http/json_response.h"
#include "memory/memory_api.h"
#include "mime_types.h"
#include "providers/conversation_context.h"
#include "rules/routes.h"
#include "rules/system_prompt.h"
#include "runs/frames.h"
#include "usage/usage_meter.h"
#include "usage/usage_report.h"

namespace lumenary::server {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Compared in submitChat with the trimmed message: 204800 bytes, not characters.
constexpr size_t kMaxMessageBytes = 200 * 1024;

// Splits before decoding, so a slash that comes out of urlDecode stays inside its segment. Index 1
// skips the leading slash: "/sessions/abc/" gives "sessions", "abc" and an empty last part that is
// dropped, and "/" gives no segments. Empty parts in the middle are kept. When a part cannot be
// decoded, ok becomes false and the result is empty, so callers must test ok to tell this from
// "/".
std::vector<std::string> pathSegments(const std::string& path, bool& ok) {
  std::vector<std::string> segments;
  ok = true;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    auto decoded = urlDecode(std::string_view(path).substr(start, end - start));
    if (!decoded) {
      ok = false;
      return {};
    }
    segments.push_back(*decoded);
    start = end + 1;
  }
  while (!segments.empty() && segments.back().empty()) segments.pop_back();
  return segments;
}

// A text of blanks alone gives an empty string, which is how submitChat and createToken recognise
// a blank message or name.
std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(begin, end - begin + 1);
}

// An empty body counts as {}, so an operation can answer with its own message about the missing
// field. Text that does not parse and JSON that is not an object, such as [1] or null, give
// nullopt; the final false makes a parse error a discarded value instead of an exception.
std::optional<json> parseJsonObject(const std::string& body) {
  json value = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

std::optional<std::string> readWholeFile(const fs::path& file) {
  // Read straight into a string of the file's size: no stream buffer copy.
  std::ifstream in(file, std::ios::binary | std::ios::ate);
  if (!in) return std::nullopt;
  // The stream was opened at its end, so this position is the file's size; it is rewound before
  // the read.
  const std::streamoff size = in.tellg();
  if (size < 0) return std::nullopt;
  std::string text(static_cast<size_t>(size), '\0');
  in.seekg(0);
  // Getting fewer bytes than the size promised is a failure, so a file that shrinks meanwhile is
  // not served padded with NUL bytes. An empty file skips the read and gives an empty text.
  if (size > 0 && !in.read(text.data(), size)) return std::nullopt;
  return text;
}

json userJson(const User& user) { return json{{"id", user.id}, {"email", user.email}}; }

// The answer of a code exchange and of a refresh: both tokens and the principal.
json issuedTokensJson(const IssuedTokens& tokens) {
  return json{{"accessToken", tokens.access_token},
              {"refreshToken", tokens.refresh_token},
              {"user", userJson(tokens.user)}};
}

// First path segments that belong to the API; everything else may be the interface.
bool isApiPath(const std::vector<std::string>& segments) {
  // A first segment listed here keeps the path away from staticFile: an unknown "/sessions/a/b"
  // gets a JSON 404, while "/callback" gets the interface's page. A new table route or mounted
  // domain is reached only when its first segment is in this set.
  static const std::set<std::string> prefixes = {
      "auth",        "me",          "models",     "runs",    "sessions",      "usage",
      "chat",        "tokens",      "health",     "builds",  "notifications", "feedback",
      "preferences", "account",     "connectors", "imports", "profile",       "devices",
      "keys",        "connections", "model-keys", "ingest"};
  return !segments.empty() && prefixes.count(segments[0]) > 0;
}

json usageJson(const std::string& thread_id, const UsageTotals& u) {
  return json{{"threadId", thread_id},
              {"costUsd", u.cost_usd},
              {"calls", u.calls},
              {"inputTokens", u.input},
              {"outputTokens", u.output},
              {"cacheReadTokens", u.cache_read},
              {"cacheWriteTokens", u.cache_write}};
}

// Carries the token's prefix, not the token itself; createToken adds that to its own answer. Times
// that are not set become null.
json tokenJson(const TokenRecord& t) {
  return json{{"id", t.id},
              {"name", t.name},
              {"token_prefix", t.prefix},
              {"created_at", formatTimestamp(t.created_at)},
              {"last_used_at", t.last_used_at ? json(formatTimestamp(*t.last_used_at)) : json()},
              {"revoked_at", t.revoked_at ? json(formatTimestamp(*t.revoked_at)) : json()}};
}

// Every run is held to the user's enforced rules.
std::vector<std::string> standingRules(Store& store, const std::string& user_id) {
  // Feeds the built-in models. Provider models get the same enforced rules through
  // buildSystemPrompt in submitChat.
  std::vector<std::string> texts;
  for (const EnforcedRule& rule : store.enforcedRules(user_id)) texts.push_back(rule.rule);
  return texts;
}

}  // namespace

// Makes a conversation title from the first line of its first message. Lengths are in bytes, and a
// line of at most 60 bytes after collapsing is used whole.
std::string titleFromMessage(const std::string& message) {
  std::string line = trim(message.substr(0, message.find('\n')));
  std::string collapsed;
  bool space = false;
  for (char c : line) {
    if (c == ' ' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    // A run of blanks is written as one space when the next visible character arrives, so "a \t b"
    // becomes "a b".
    if (space && !collapsed.empty()) collapsed += ' ';
    space = false;
    collapsed += c;
  }
  constexpr size_t kMax = 60;
  if (collapsed.size() <= kMax) return collapsed;
  // Looks for the last space at or before byte 60. A space at 55 gives a title of 55 bytes; when
  // the last one is at 12, less than half the limit, the text is cut at byte 60 rather than shrunk
  // to a short first word.
  size_t cut = collapsed.rfind(' ', kMax);
  if (cut == std::string::npos || cut < kMax / 2) {
    // With a three-byte character starting at byte 59, byte 60 is a continuation byte, so cut
    // steps back to 59 and the whole character is left out.
    cut = kMax;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(collapsed[cut]) & 0xC0) == 0x80) --cut;
  }
  // The ellipsis takes three bytes in UTF-8, so a shortened title can reach 63 bytes.
  return collapsed.substr(0, cut) + "…";
}

// Ends the runs the store still lists as live by appending a state change to each, so the failure
// becomes part of the run's events. It cannot tell a leftover run from one in progress, so it has
// to be called before new runs are started.
int recoverInterruptedRuns(Store& store, const Clock& clock) {
  int count = 0;
  for (const RunRecord& run : store.liveRuns()) {
    Store::Append append;
    append.type = "run.state_changed";
    append.data = stateChangedData(run.state, "failed", "process_interrupted").dump();
    append.created_at = clock();
    append.new_state = "failed";
    append.error_text = failureText("process_interrupted");
    // A run whose event the store does not append is left out of the count.
    if (store.appendEvent(run.id, append)) ++count;
  }
  return count;
}

// config and clock are moved into members, so connectors_ and account_ are built from config_ and
// clock_, not from the emptied parameters. Members are initialised in the order of their
// declaration, so those two and store_ and runs_ must be declared ahead of the members built from
// them.
Api::Api(Store& store, AuthService& auth, RunHost& runs, ModelService& models, ApiConfig config,
         Clock clock)
    : store_(store),
      auth_(auth),
      runs_(runs),
      models_(models),
      config_(std::move(config)),
      clock_(std::move(clock)),
      connectors_(store_.database(), SecretBox::openOrCreate(config_.data_dir), clock_),
      feedback_(store_.database()),
      account_(store_, runs_, config_.machine, clock_) {}

Response Api::error(int status, const std::string& message, const std::string& code) {
  return jsonResponse(status, json{{"error", message}, {"code", code}});
}

std::optional<User> authenticateBearer(AuthService& auth, const Request& request) {
  std::string header = request.header("authorization");
  const std::string scheme = "bearer ";
  // The header must be longer than the seven characters of "bearer ", so a scheme without a token
  // ends here and both substr calls stay in range.
  if (header.size() <= scheme.size()) return std::nullopt;
  // Only the scheme is lowered for the comparison, so "Bearer" and "BEARER" both pass; the token
  // is cut from the untouched header and keeps its case.
  std::string prefix = header.substr(0, scheme.size());
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::tolower);
  if (prefix != scheme) return std::nullopt;
  return auth.authenticate(trim(header.substr(scheme.size())));
}

std::optional<User> Api::authenticate(const Request& request) {
  return authenticateBearer(auth_, request);
}

// A mounted handler takes every signed-in request under its first segment, ahead of the routes
// table. Mounting the same segment again replaces the earlier handler. handle looks here after
// isApiPath has accepted the segment, so the segment must be listed there too.
void Api::mount(const std::string& first_segment, DomainHandler handler) {
  domains_[first_segment] = std::move(handler);
}

// Ties each launch in the script to the user and conversation it is played for. thread_id is
// nullopt for anonymous conversations.
void Api::bindBuildLaunches(Script& script, const std::string& user_id,
                            const std::optional<std::string>& thread_id) {
  for (ScriptItem& item : script.items) {
    if (!item.launch) continue;
    // Without a launcher the launch is removed from the item, so the script plays on without it.
    if (!build_launcher_) {
      item.launch.reset();
      continue;
    }
    // The closure holds its own copies of the launcher, launch, user and thread, because it runs
    // when the item is played, after submitChat has returned and its locals are gone.
    item.on_play = [launcher = build_launcher_, launch = *item.launch, user_id, thread_id] {
      launcher(launch, user_id, thread_id);
    };
  }
}

bool Api::allowedRedirect(const std::string& uri) const {
  const std::string port = std::to_string(config_.port);
  const std::set<std::string> allowed = {
      "http://localhost:4747/callback",
      "http://127.0.0.1:" + port + "/callback",
      "http://localhost:" + port + "/callback",
      config_.dev_origin + "/callback",
  };
  return allowed.count(uri) > 0;
}

std::string Api::requestOrigin(const Request& request) const {
  const std::string port = std::to_string(config_.port);
  return request.header("host") == "localhost:" + port ? "http://localhost:" + port
                                                       : "http://127.0.0.1:" + port;
}

using Segments = std::vector<std::string>;

// One entry a signed-in operation. An empty method lets the owner of the
// paths answer every method itself (and refuse the ones it lacks).
struct Api::Route {
  std::string method;
  std::function<bool(const Segments&)> path;
  std::function<Response(Api&, const User&, const Request&, const Segments&)> answer;
};

namespace {

// A path pattern such as "/sessions/*", where "*" is any one segment.
std::function<bool(const Segments&)> pattern(std::string_view text) {
  Segments parts;
  for (size_t start = 1; start <= text.size();) {
    size_t end = std::min(text.find('/', start), text.size());
    parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return [parts](const Segments& segments) {
    if (parts.size() != segments.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] != "*" && parts[i] != segments[i]) return false;
    }
    return true;
  };
}

}  // namespace

// The signed-in operations, tried in this order; the first that matches the
// method and path answers. Every path named here is a known one.
const std::vector<Api::Route>& Api::routes() {
  // Built once, on the first call, and shared by all later ones. The handlers capture nothing and
  // get the Api as an argument, so the table holds no tie to one instance. DELETE /account goes to
  // Api::deleteAccount rather than straight to account_, because the anonymous conversations are
  // kept in Api.
  static const std::vector<Route> table = {
      {"GET", pattern("/me"), [](Api& api, auto& user, auto&, auto&) { return api.me(user); }},
      {"GET", pattern("/runs"),
       [](Api& api, auto& user, auto& request, auto&) { return api.listRuns(user, request); }},
      {"GET", pattern("/sessions"),
       [](Api& api, auto& user, auto&, auto&) { return api.listSessions(user); }},
      {"GET", pattern("/sessions/*"),
       [](Api& api, auto& user, auto&, auto& s) { return api.sessionHistory(user, s[1]); }},
      {"DELETE", pattern("/sessions/*"),
       [](Api& api, auto& user, auto&, auto& s) { return api.deleteSession(user, s[1]); }},
      {"GET", pattern("/usage/sessions/*"),
       [](Api& api, auto& user, auto&, auto& s) { return api.sessionUsage(user, s[2]); }},
      {"GET", pattern("/tokens"),
       [](Api& api, auto& user, auto&, auto&) { return api.listTokens(user); }},
      {"POST", pattern("/tokens"),
       [](Api& api, auto& user, auto& request, auto&) { return api.createToken(user, request); }},
      {"DELETE", pattern("/tokens/*"),
       [](Api& api, auto& user, auto&, auto& s) { return api.revokeToken(user, s[1]); }},
      // The profile: what memory imported and how far it digested it.
      {"GET", pattern("/me/profile"),
       [](Api& api, auto& user, auto&, auto&) {
         return memoryProfile(api.store_, api.memory_, user.id);
       }},
      {"", rules::ownsPath,
       [](Api& api, auto& user, auto& request, auto& s) {
         // This entry has no method of its own, so the request's method is passed on for
         // rules::handle to judge.
         return rules::handle(api.store_, api.miner_, user, request.method, s, request.body,
                              api.clock_());
       }},
      {"GET", pattern("/preferences"),
       [](Api& api, auto& user, auto&, auto&) { return api.preferences(user); }},
      {"PATCH", pattern("/preferences"),
       [](Api& api, auto& user, auto& request, auto&) {
         return api.updatePreferences(user, request);
       }},
      {"GET", pattern("/model-keys"),
       [](Api& api, auto& user, auto&, auto&) { return api.models_.listKeys(user.id); }},
      {"PUT", pattern("/model-keys/active"),
       [](Api& api, auto& user, auto& request, auto&) {
         return api.models_.setActiveSource(user.id, request.body);
       }},
      {"POST", pattern("/model-keys/*"),
       [](Api& api, auto& user, auto& request, auto& s) {
         return api.models_.saveKey(user.id, s[1], request.body);
       }},
      {"DELETE", pattern("/model-keys/*"),
       [](Api& api, auto& user, auto&, auto& s) { return api.models_.removeKey(user.id, s[1]); }},
      {"GET", pattern("/usage"),
       [](Api& api, auto& user, auto& request, auto&) { return api.usage(user, request); }},
      {"", ConnectorsApi::owns,
       [](Api& api, auto& user, auto& request, auto& s) {
         // The origin is worked out here because it depends on the configured port as well as on
         // the request.
         return api.connectors_.handle(user, request, s, api.requestOrigin(request));
       }},
      {"POST", pattern("/feedback"),
       [](Api& api, auto& user, auto& request, auto&) {
         return submitFeedback(api.feedback_, api.config_.feedback_enabled, user, request,
                               api.clock_());
       }},
      {"GET", pattern("/devices"),
       [](Api& api, auto& user, auto&, auto&) { return api.account_.devices(user); }},
      {"PUT", pattern("/devices/rename"),
       [](Api& api, auto& user, auto& request, auto&) {
         return api.account_.renameDevice(user, request);
       }},
      {"PUT", pattern("/devices/primary"),
       [](Api& api, auto& user, auto& request, auto&) {
         return api.account_.makePrimary(user, request);
       }},
      {"POST", pattern("/devices/register"),
       [](Api& api, auto& user, auto& request, auto&) {
         return api.account_.registerAgentDevice(user, request);
       }},
      {"POST", pattern("/devices/heartbeat"),
       [](Api& api, auto& user, auto& request, auto&) {
         return api.account_.agentHeartbeat(user, request);
       }},
      {"DELETE", pattern("/account"),
       [](Api& api, auto& user, auto&, auto&) { return api.deleteAccount(user); }},
  };
  return table;
}

// The order of the steps decides the answer. A malformed path is refused first, then come the
// operations that need no sign-in, then the signed-in ones, and the interface's files last. In the
// routes table an unknown path is a 404 even without a token, a known path without one is a 401,
// and a known path with a wrong method is a 405 after sign-in.
Response Api::handle(const Request& request) {
  bool ok = true;
  const std::vector<std::string> segments = pathSegments(request.path, ok);
  if (!ok) return error(400, "Malformed request path", "BAD_PATH");
  const std::string& method = request.method;
  const size_t n = segments.size();
  // The length is compared first, so segments[i] stays in range for each part.
  auto is = [&](std::initializer_list<const char*> parts) {
    if (parts.size() != n) return false;
    size_t i = 0;
    for (const char* part : parts) {
      if (std::string(part) != "*" && segments[i] != part) return false;
      ++i;
    }
    return true;
  };

  // Answered for any path that decodes, before sign-in, with no body and so no content type.
  if (method == "OPTIONS") {
    Response response;
    response.status = 204;
    response.content_type.clear();
    return response;
  }
  if (method == "GET" && is({"health"})) return health();
  if (method == "GET" && is({"auth", "authorize-url"})) return authorizeUrl(request);
  if (method == "GET" && is({"auth", "login"})) return loginPage(request);
  if (method == "POST" && is({"auth", "login"})) return submitLogin(request);
  if (method == "POST" && is({"auth", "token"})) return exchangeToken(request);
  if (method == "POST" && is({"auth", "refresh"})) return refreshToken(request);
  if (method == "GET" && is({"models"})) return models(request);
  // The connectors may answer a request without sign-in; when they return nothing, it goes on
  // through the signed-in operations below.
  if (auto page = connectors_.handlePublic(request, segments)) return *page;

  if (isApiPath(segments)) {
    // Looked up once here, but a missing user is refused further down, because an unknown path has
    // to get its 404 first.
    auto user = authenticate(request);
    // For a mounted domain the sign-in check comes before any look at the rest of the path, so an
    // unknown path under it is a 401 without a token; the handler judges the path for signed-in
    // users.
    if (auto domain = domains_.find(segments[0]); domain != domains_.end()) {
      if (!user) {
        return error(401, "Not authenticated: the access token is missing, invalid or expired",
                     "UNAUTHORIZED");
      }
      return domain->second(*user, request, segments);
    }
    // A path no route names is unknown to everyone; a known one asks for
    // sign-in before it refuses a method it lacks.
    const std::vector<Route>& table = routes();
    const bool known =
        std::any_of(table.begin(), table.end(), [&](const Route& r) { return r.path(segments); });
    if (!known) return error(404, "No such operation: " + method + " " + request.path, "NOT_FOUND");
    if (!user) {
      return error(401, "Not authenticated: the access token is missing, invalid or expired",
                   "UNAUTHORIZED");
    }
    for (const Route& route : table) {
      if ((route.method.empty() || route.method == method) && route.path(segments)) {
        return route.answer(*this, *user, request, segments);
      }
    }
    // The path fitted an entry above but no entry took this method, for example PUT on "/tokens".
    return error(405, "Method not allowed", "METHOD_NOT_ALLOWED");
  }
  if (method == "GET" || method == "HEAD") return staticFile(request);
  return error(404, "No such operation: " + method + " " + request.path, "NOT_FOUND");
}

// Checks sign-in and the request's headers or query through checkUpload, leaving the storing of
// the upload to the caller. user_id and source are filled in even when checkUpload refuses, so the
// caller must look at refusal first.
UploadTarget Api::openUpload(const Request& request) {
  UploadTarget target;
  auto user = authenticate(request);
  if (!user) {
    target.refusal = error(
        401, "Not authenticated: the access token is missing, invalid or expired", "UNAUTHORIZED");
    return target;
  }
  UploadCheck check = checkUpload(request);
  target.refusal = std::move(check.refusal);
  target.user_id = user->id;
  target.source = std::move(check.source);
  return target;
}

Response Api::health() {
  return jsonResponse(200, json{{"status", "ok"},
                                {"service", "lumenary"},
                                {"version", std::string(build_settings::kVersion)}});
}

// Starts a sign-in: the request's details are stored by auth_, and the client gets the address of
// a login page carrying nothing but the new id. A redirect_uri is tested against allowedRedirect
// before anything is stored.
Response Api::authorizeUrl(const Request& request) {
  auto query = parseQuery(request.query);
  // Indexing the parsed query yields an empty string for a parameter that was not sent, so the
  // empty() tests cover both missing and blank ones.
  const std::string redirect_uri = query["redirect_uri"];
  const std::string state = query["state"];
  if (redirect_uri.empty()) return error(400, "redirect_uri is required", "INVALID_REQUEST");
  if (!allowedRedirect(redirect_uri)) {
    return error(400, "This redirect_uri is not allowed by the local API: " + redirect_uri,
                 "REDIRECT_URI_NOT_ALLOWED");
  }
  if (state.empty()) return error(400, "state is required", "INVALID_REQUEST");
  const std::string hint = query["screen_hint"];
  if (!hint.empty() && hint != "sign-in" && hint != "sign-up") {
    return error(400, "screen_hint must be sign-in or sign-up", "INVALID_REQUEST");
  }
  std::string id = auth_.createLoginRequest(LoginRequest{redirect_uri, state, hint, 0});
  // The login page is served on the origin the client used for this request.
  return jsonResponse(200, json{{"url", requestOrigin(request) + "/auth/login?request=" + id}});
}

// Builds the page for both loginPage and the second attempt after a bad email. The request id
// travels in a hidden field so that submitLogin can find the pending sign-in again.
std::string loginPageHtml(const std::string& request_id, const std::string& email,
                          const std::string& screen_hint, const std::string& error) {
  // The hint changes the heading alone; the form and what it posts are the same for both.
  const bool sign_up = screen_hint == "sign-up";
  std::string html = R"html(<!doctype html>
<html lang="en"><head><meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Sign in to Lumenary</title>
<style>
:root{color-scheme:dark}
body{margin:0;min-height:100vh;display:grid;place-items:center;background:#1a1a1a;color:#e5e5e5;
font:15px/1.65 -apple-system,BlinkMacSystemFont,"Segoe UI",system-ui,"DejaVu Sans",Arial,sans-serif}
.card{width:min(380px,90vw);background:#242424;border:1px solid #333;border-radius:14px;padding:28px}
h1{margin:0 0 4px;font-size:20px;font-weight:600}
p{margin:0 0 18px;color:#a3a3a3;font-size:14px}
label{display:block;font-size:13px;color:#a3a3a3;margin-bottom:6px}
input{width:100%;box-sizing:border-box;background:#1e1e1e;border:1px solid #333;border-radius:9px;
color:#e5e5e5;font:inherit;padding:9px 12px}
input:focus{outline:none;border-color:#4a4a4a}
button{margin-top:16px;width:100%;background:#d97706;color:#1a1a1a;border:0;border-radius:9px;
padding:10px;font:inherit;font-weight:600;cursor:pointer}
.error{color:#e5484d;font-size:13px;margin:10px 0 0}
.note{margin:16px 0 0;font-size:12px;color:#5a5a5a}
</style></head><body>
<main class="card">
<h1>)html";
  html += sign_up ? "Create your local account" : "Sign in to Lumenary";
  html += R"html(</h1>
<p>This Lumenary runs on your computer. Continue as a local account.</p>
<form method="post" action="/auth/login">
<input type="hidden" name="request" value=")html";
  // The id, the email and the error text can hold characters that mean something in HTML, so each
  // is escaped before it is put in; the first two land inside double-quoted attributes.
  html += htmlEscape(request_id);
  html += R"html(">
<label for="email">Email</label>
<input id="email" name="email" type="email" autocomplete="email" required value=")html";
  html += htmlEscape(email);
  html += R"html(">
<button type="submit">Continue</button>)html";
  if (!error.empty()) html += "\n<p class=\"error\" role=\"alert\">" + htmlEscape(error) + "</p>";
  html += R"html(
<p class="note">Local accounts belong to the user who started this server.</p>
</form></main></body></html>
)html";
  return html;
}

Response Api::loginPage(const Request& request) {
  auto query = parseQuery(request.query);
  const std::string id = query["request"];
  auto login = auth_.loginRequest(id);
  Response response;
  response.content_type = "text/html; charset=utf-8";
  // The page carries the id of one pending sign-in, so it must not be kept and shown again later.
  response.headers.emplace_back("Cache-Control", "no-store");
  if (!login) {
    response.status = 400;
    response.body =
        "<!doctype html><meta charset=\"utf-8\"><title>Sign-in expired</title>"
        "<body style=\"background:#1a1a1a;color:#e5e5e5;font-family:sans-serif;padding:40px\">"
        "<p>This sign-in link has expired or was already used. Go back to Lumenary and start "
        "signing in again.</p></body>";
    return response;
  }
  response.body = loginPageHtml(id, config_.default_email, login->screen_hint, "");
  return response;
}

Response Api::submitLogin(const Request& request) {
  // The form arrives as a URL-encoded body, so it is read with the same parser as a query; the
  // second argument sets it apart from a real query.
  auto form = parseQuery(request.body, true);
  const std::string id = form["request"];
  const std::string email = trim(form["email"]);
  auto login = auth_.loginRequest(id);
  if (!login) {
    // Hands over to loginPage with a blank request id, so the wording of the expired page is kept
    // in one place.
    Response response = loginPage(Request{"GET", "/auth/login", "request=", {}, {}});
    return response;
  }
  // A bad email returns before completeLogin, and the page is built with the same id and the text
  // as typed, so the user can correct it and submit again.
  if (!isValidEmail(email)) {
    Response response;
    response.status = 400;
    response.content_type = "text/html; charset=utf-8";
    response.headers.emplace_back("Cache-Control", "no-store");
    response.body = loginPageHtml(id, email, login->screen_hint,
                                  "Enter an email address like name@example.com.");
    return response;
  }
  // completeLogin can still find nothing although the lookup above succeeded, so its result is
  // tested separately.
  auto location = auth_.completeLogin(id, email);
  if (!location) return error(400, "The sign-in request has expired", "LOGIN_EXPIRED");
  Response response;
  response.status = 302;
  response.content_type.clear();
  response.headers.emplace_back("Location", *location);
  response.headers.emplace_back("Cache-Control", "no-store");
  return response;
}

Response Api::exchangeToken(const Request& request) {
  auto body = parseJsonObject(request.body);
  if (!body) return error(400, "Request body is not a JSON object", "INVALID_JSON");
  // With a JSON default, value() returns the member whatever its type and null when it is absent,
  // so one is_string() test covers a missing code and a code of the wrong type. The other body
  // fields in this file are read the same way.
  const json code = body->value("code", json());
  if (!code.is_string()) return error(400, "code is required", "INVALID_REQUEST");
  auto tokens = auth_.exchangeCode(code.get<std::string>());
  if (!tokens) {
    return error(400, "The authorization code is invalid, expired or already used",
                 "INVALID_GRANT");
  }
  return jsonResponse(200, issuedTokensJson(*tokens));
}

Response Api::refreshToken(const Request& request) {
  auto body = parseJsonObject(request.body);
  if (!body) return error(400, "Request body is not a JSON object", "INVALID_JSON");
  const json token = body->value("refresh_token", json());
  if (!token.is_string()) return error(400, "refresh_token is required", "INVALID_REQUEST");
  // A refused refresh token is answered with 401, unlike the 400 for a bad code in exchangeToken.
  auto tokens = auth_.refresh(token.get<std::string>());
  if (!tokens) {
    return error(401, "The refresh token is invalid, expired or already used",
                 "INVALID_REFRESH_TOKEN");
  }
  return jsonResponse(200, issuedTokensJson(*tokens));
}

Response Api::me(const User& user) { return jsonResponse(200, json{{"user", userJson(user)}}); }

// No sign-in needed; with one, availability and the default follow the user's keys.
Response Api::models(const Request& request) {
  // A missing or invalid token is not an error here: user_id stays empty and the list is made
  // without a user.
  std::optional<std::string> user_id;
  if (auto user = authenticate(request)) user_id = user->id;
  return jsonResponse(200, models_.modelList(user_id));
}

Response Api::usage(const User& user, const Request& request) {
  auto query = parseQuery(request.query);
  // The clock is passed in because the period is worked out against the present; when it cannot
  // be, period is empty and error says why.
  UsagePeriodResult period =
      usagePeriod(query["range"], query["since"], query["timezoneOffsetMinutes"], clock_());
  if (!period.period) return error(400, period.error, "INVALID_REQUEST");
  return jsonResponse(200, usageReport(store_.database(), user.id, *period.period));
}

// Lists the user's runs, 100 by default. A limit that is not a number is refused, while one out of
// range is moved to the nearest bound: 0 becomes 1 and 9999 becomes 500.
Response Api::listRuns(const User& user, const Request& request) {
  auto query = parseQuery(request.query);
  int64_t limit = 100;
  if (auto it = query.find("limit"); it != query.end()) {
    try {
      size_t used = 0;
      // stod stops at the first character it cannot use, so used is compared with the full length:
      // "25x" consumes two of three characters and is refused. An empty value makes stod throw,
      // which the catch turns into the same 400. A fraction is cut off, so 2.9 means 2.
      double value = std::stod(it->second, &used);
      if (used != it->second.size()) throw std::invalid_argument("limit");
      limit = static_cast<int64_t>(value);
    } catch (const std::exception&) {
      return error(400, "limit must be a number", "INVALID_REQUEST");
    }
  }
  limit = std::clamp<int64_t>(limit, 1, 500);
  json runs = json::array();
  for (const RunRecord& run : store_.runs(user.id, limit)) {
    runs.push_back({{"id", run.id},
                    {"threadId", run.thread_id},
                    {"state", run.state},
                    {"idempotencyKey", run.idempotency_key},
                    {"selectedModel", run.selected_model},
                    {"requestedModel", run.requested_model},
                    {"createdAt", formatTimestamp(run.created_at)},
                    {"updatedAt", formatTimestamp(run.updated_at)}});
  }
  return jsonResponse(200, json{{"runs", runs}});
}

Response Api::listSessions(const User& user) {
  json sessions = json::array();
  for (const ThreadRecord& thread : store_.threads(user.id)) {
    sessions.push_back({{"threadId", thread.id},
                        {"title", thread.title},
                        {"updatedAt", formatTimestamp(thread.updated_at)}});
  }
  return jsonResponse(200, json{{"sessions", sessions}});
}

Response Api::sessionHistory(const User& user, const std::string& thread_id) {
  auto thread = store_.threadById(thread_id);
  // A conversation of another user gets the same 404 as one that does not exist. One of the user's
  // own anonymous conversations is answered with an empty history, since its messages are not in
  // the store.
  if (!thread || thread->user_id != user.id) {
    if (anonymous_threads_.count(thread_id) && anonymous_threads_[thread_id] == user.id) {
      return jsonResponse(
          200, json{{"threadId", thread_id}, {"title", ""}, {"messages", json::array()}});
    }
    return error(404, "Conversation not found", "THREAD_NOT_FOUND");
  }
  // The runs come from the store in one call, and historyMessages fetches the events through the
  // callback, run by run, from sequence 0 on.
  json messages = historyMessages(store_.runsOfThread(thread_id), [this](const std::string& id) {
    return store_.eventsAfter(id, 0);
  });
  return jsonResponse(200, json{{"threadId", thread_id},
                                {"title", thread->title},
                                {"updatedAt", formatTimestamp(thread->updated_at)},
                                {"messages", messages}});
}

Response Api::deleteSession(const User& user, const std::string& thread_id) {
  // Anonymous conversations are looked up first, as the store has no record of them. Owner and
  // turn counter go together, so a counter is not left behind without its conversation.
  if (auto owner = anonymous_threads_.find(thread_id);
      owner != anonymous_threads_.end() && owner->second == user.id) {
    anonymous_threads_.erase(owner);
    anonymous_turns_.erase(thread_id);
    return jsonResponse(200, json{{"deleted", true}, {"threadId", thread_id}});
  }
  auto thread = store_.threadById(thread_id);
  if (!thread || thread->user_id != user.id) {
    return error(404, "Conversation not found", "THREAD_NOT_FOUND");
  }
  // A reply still being written is stopped first, so nothing writes into a deleted conversation.
  if (auto live = store_.liveRunInThread(thread_id)) runs_.cancelRun(live->id);
  store_.deleteThread(thread_id);
  return jsonResponse(200, json{{"deleted", true}, {"threadId", thread_id}});
}

Response Api::sessionUsage(const User& user, const std::string& thread_id) {
  auto thread = store_.threadById(thread_id);
  if (!thread || thread->user_id != user.id) {
    // Anonymous usage is metered without a thread id, so nothing can be summed for the
    // conversation and zero totals are returned.
    if (anonymous_threads_.count(thread_id) && anonymous_threads_[thread_id] == user.id) {
      return jsonResponse(200, usageJson(thread_id, UsageTotals{}));
    }
    return error(404, "Conversation not found", "THREAD_NOT_FOUND");
  }
  return jsonResponse(200,
                      usageJson(thread_id, threadUsage(store_.database(), user.id, thread_id)));
}

Response Api::preferences(const User& user) {
  // Text in the store that is not a JSON object is answered as {}.
  auto stored = parseJsonObject(store_.preferences(user.id));
  return jsonResponse(200, json{{"preferences", stored.value_or(json::object())}});
}

// Merges the changed values into the stored object; a null value removes a key.
Response Api::updatePreferences(const User& user, const Request& request) {
  auto body = parseJsonObject(request.body);
  if (!body) return error(400, "Request body is not a JSON object", "INVALID_JSON");
  const json changes = body->value("preferences", json());
  if (!changes.is_object()) {
    return error(400, "preferences must be an object", "INVALID_REQUEST");
  }
  // The merge works on top-level keys: with {"a":1,"b":2} stored, the changes {"a":null,"c":3}
  // give {"b":2,"c":3}, and a nested object is replaced whole. AccountRoutes::updatePreferences
  // follows the same steps, so a change to the rules belongs in both.
  json merged = parseJsonObject(store_.preferences(user.id)).value_or(json::object());
  for (const auto& [name, value] : changes.items()) {
    if (value.is_null()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  const std::string text = merged.dump();
  // Measured on the merged text and before the write, so many small changes cannot add up past
  // 65536 bytes, and a refused one leaves the stored object as it was.
  if (text.size() > 64 * 1024) return error(413, "Preferences are too large", "INVALID_REQUEST");
  store_.setPreferences(user.id, text);
  return jsonResponse(200, json{{"preferences", merged}});
}

Response Api::listTokens(const User& user) {
  json tokens = json::array();
  for (const TokenRecord& token : store_.apiTokens(user.id)) tokens.push_back(tokenJson(token));
  return jsonResponse(200, json{{"tokens", tokens}});
}

Response Api::createToken(const User& user, const Request& request) {
  auto body = parseJsonObject(request.body);
  if (!body) return error(400, "Request body is not a JSON object", "INVALID_JSON");
  const json name = body->value("name", json());
  if (!name.is_string() || trim(name.get<std::string>()).empty()) {
    return error(400, "A token needs a name", "INVALID_REQUEST");
  }
  // Counts the bytes of the name as it was sent, before the surrounding blanks are removed.
  if (name.get<std::string>().size() > 200) {
    return error(400, "The token name is too long", "INVALID_REQUEST");
  }
  CreatedApiToken created = auth_.createApiToken(user, trim(name.get<std::string>()));
  json out = tokenJson(created.record);
  // This answer is where the full token is handed out; listTokens returns the same record without
  // it, so the client has to keep it from here.
  out["token"] = created.token;
  return jsonResponse(201, out);
}

Response Api::revokeToken(const User& user, const std::string& id) {
  // The user's id goes along with the token's, and a false result becomes a 404 for the caller.
  if (!store_.revokeApiToken(id, user.id, clock_())) {
    return error(404, "Token not found", "TOKEN_NOT_FOUND");
  }
  return jsonResponse(200, json{{"revoked", true}, {"id", id}});
}

// Anonymous conversations live in memory only: they are forgotten here, the
// stored account by the account routes.
Response Api::deleteAccount(const User& user) {
  for (auto it = anonymous_threads_.begin(); it != anonymous_threads_.end();) {
    if (it->second == user.id) {
      // The counter is erased first because it->first is gone once the conversation's entry is
      // erased. That erase returns the next entry, so the loop advances by itself in this branch
      // and by ++it in the other.
      anonymous_turns_.erase(it->first);
      it = anonymous_threads_.erase(it);
    } else {
      ++it;
    }
  }
  return account_.deleteAccount(user);
}

// Serves a file of the built interface, or its index page for paths the interface handles itself.
// The steps go from checking the names to resolving the real path and comparing it with the root;
// the file is read after that comparison.
Response Api::staticFile(const Request& request) {
  bool ok = true;
  std::vector<std::string> segments = pathSegments(request.path, ok);
  if (!ok) return error(400, "Malformed request path", "BAD_PATH");
  std::error_code ec;
  // Checked on each request, so an interface built while the server is running is picked up
  // without a restart.
  if (config_.static_dir.empty() || !fs::is_regular_file(config_.static_dir / "index.html", ec)) {
    return error(404,
                 "The interface is not built: run `make interface`, or start the server with "
                 "--static-dir",
                 "INTERFACE_NOT_BUILT");
  }
  fs::path relative;
  for (const std::string& segment : segments) {
    // The segments are already decoded, so an encoded ".." is caught here as well. The explicit
    // length 2 is needed to search for the NUL byte, at which a plain C string would end.
    if (segment.empty() || segment == "." || segment == ".." ||
        segment.find_first_of(std::string("\\\0", 2)) != std::string::npos) {
      return error(404, "Not found", "NOT_FOUND");
    }
    relative /= segment;
  }
  // The root is resolved too, because the comparison below works on real paths and would fail if
  // static_dir itself were reached through a symbolic link.
  const fs::path root = fs::canonical(config_.static_dir, ec);
  if (ec) return error(404, "Not found", "NOT_FOUND");
  fs::path file = root / relative;
  bool fallback = false;
  if (relative.empty()) {
    file = root / "index.html";
  } else if (!fs::is_regular_file(file, ec)) {
    // Paths of the single-page interface ("/callback", …) get the page itself;
    // a missing asset (a name with an extension) is a plain 404.
    if (!segments.back().empty() && segments.back().find('.') != std::string::npos) {
      return error(404, "Not found", "NOT_FOUND");
    }
    file = root / "index.html";
    fallback = true;
  }
  // Symbolic links must not lead out of the interface directory.
  fs::path resolved = fs::canonical(file, ec);
  if (ec) return error(404, "Not found", "NOT_FOUND");
  // Compares component by component. With the root /srv/ui, the path /srv/ui2/x differs at the
  // second component and is refused, although it begins with the same characters. When the walk
  // does not reach the end of the root, the file lies outside it.
  auto [root_end, unused] =
      std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
  (void)unused;
  if (root_end != root.end()) return error(404, "Not found", "NOT_FOUND");
  auto content = readWholeFile(resolved);
  if (!content) return error(404, "Not found", "NOT_FOUND");
  Response response;
  response.content_type = std::string(mime_type_for(resolved.filename().string()));
  // A HEAD request goes through the same checks and gets the same headers, but no body.
  response.body = request.method == "HEAD" ? std::string() : std::move(*content);
  // Files under "assets" may be cached for 31536000 seconds, which is 365 days. A fallback is
  // excluded: a missing "/assets/x" without an extension is answered with the index page, which
  // must be fetched anew after a rebuild.
  const bool hashed_asset = !fallback && !segments.empty() && segments[0] == "assets";
  response.headers.emplace_back("Cache-Control",
                                hashed_asset ? "public, max-age=31536000, immutable" : "no-cache");
  return response;
}

// Turns a chat request into a started run. After the checks on body, key and model it splits: an
// anonymous message starts a transient run and stores nothing, while any other is saved as a run
// with its accepted event and then started. The caller must look at refusal before using run_id
// and thread_id.
ChatAcceptance Api::submitChat(const Request& request) {
  ChatAcceptance out;
  auto user = authenticate(request);
  if (!user) {
    out.refusal = error(401, "Not authenticated: the access token is missing, invalid or expired",
                        "UNAUTHORIZED");
    return out;
  }
  auto body = parseJsonObject(request.body);
  if (!body) {
    out.refusal = error(400, "Request body is not a JSON object", "INVALID_JSON");
    return out;
  }
  const json message_value = body->value("message", json());
  if (!message_value.is_string() || trim(message_value.get<std::string>()).empty()) {
    out.refusal = error(400, "The message is empty", "INVALID_REQUEST");
    return out;
  }
  // The trimmed text is what gets measured, stored and compared on a repeated submission, so
  // differing blanks around a message do not make it a different one.
  const std::string message = trim(message_value.get<std::string>());
  if (message.size() > kMaxMessageBytes) {
    out.refusal = error(413, "The message is too long", "MESSAGE_TOO_LONG");
    return out;
  }
  const json model_value = body->value("model", json());
  // A missing or non-string model falls back to the default instead of being refused. The name
  // asked for is stored as requested_model beside the one models_.choose settles on.
  const std::string requested_model =
      model_value.is_string() ? model_value.get<std::string>() : defaultModelId();
  const json anonymous_value = body->value("anonymous", json(false));
  // Anything but a JSON true, such as the string "true" or the number 1, means a stored
  // conversation.
  const bool anonymous = anonymous_value.is_boolean() && anonymous_value.get<bool>();
  const json thread_value = body->value("threadId", json());
  std::optional<std::string> thread_id;
  if (thread_value.is_string() && !thread_value.get<std::string>().empty()) {
    thread_id = thread_value.get<std::string>();
  }

  // The key may come in the header, in the body or in both, but two different ones are refused,
  // since either could be the one meant.
  const std::string header_key = trim(request.header("idempotency-key"));
  const json body_key = body->value("idempotencyKey", json());
  std::string key = header_key;
  if (body_key.is_string() && !body_key.get<std::string>().empty()) {
    if (!key.empty() && key != body_key.get<std::string>()) {
      out.refusal = error(400, "The Idempotency-Key header and idempotencyKey differ",
                          "IDEMPOTENCY_KEY_MISMATCH");
      return out;
    }
    key = body_key.get<std::string>();
  }
  if (key.size() > 200) {
    out.refusal = error(400, "The idempotency key is too long", "INVALID_REQUEST");
    return out;
  }
  // A client that sends no key gets a fresh one, so its submission is not matched with an earlier
  // run. The key is returned in the answer either way.
  if (key.empty()) key = newId("key_");
  out.idempotency_key = key;
  const ModelService::Choice choice = models_.choose(user->id, requested_model);
  const std::string model = choice.model_id;
  // Built-in models play a script; provider models answer live with the
  // conversation's earlier turns and the user's standing rules.
  auto script_for = [&](const std::string& thread, int64_t turn,
                        const std::vector<EarlierTurn>& earlier, bool stored) {
    // Both branches clear the thread id in the metering of an anonymous conversation, so its usage
    // is recorded for the user but not for a thread.
    if (choice.built_in) {
      Script script =
          composeReply(ModelRequest{model, message, thread, turn, standingRules(store_, user->id)},
                       config_.pace);
      script.metering = Metering{user->id, stored ? thread : "", model, "lumenary", "", true};
      return script;
    }
    ModelService::TurnInput input;
    input.user_id = user->id;
    input.thread_id = thread;
    input.turn_number = turn;
    input.system_prompt = buildSystemPrompt(store_.enforcedRules(user->id));
    // The new message is passed apart from the earlier turns, and context_chars bounds how much of
    // the conversation goes along.
    input.messages = contextMessages(earlier, message, models_.settings().context_chars);
    Script script = models_.providerScript(choice, input);
    if (!stored) script.metering.thread_id.clear();
    return script;
  };

  if (anonymous) {
    std::string thread = thread_id.value_or("");
    if (!thread.empty()) {
      // A client cannot choose the id of a new anonymous conversation: an id it sends must already
      // be in the map and belong to the user.
      auto owner = anonymous_threads_.find(thread);
      if (owner == anonymous_threads_.end() || owner->second != user->id) {
        out.refusal = error(404, "Conversation not found", "THREAD_NOT_FOUND");
        return out;
      }
      // One answer at a time for each conversation, so the turn counter below is not advanced
      // while an earlier turn is still being answered.
      if (runs_.transientLive(thread)) {
        out.refusal =
            error(409, "This conversation is still answering an earlier message", "THREAD_BUSY");
        return out;
      }
    } else {
      thread = newId("thr_");
      anonymous_threads_[thread] = user->id;
    }
    // A new conversation has no entry yet, so the counter starts from zero and the first turn is
    // 1.
    const int64_t turn = ++anonymous_turns_[thread];
    // No earlier turns are passed, as an anonymous conversation has none in the store.
    Script script = script_for(thread, turn, {}, false);
    bindBuildLaunches(script, user->id, std::nullopt);
    out.durable = false;
    out.thread_id = thread;
    out.run_id = runs_.startTransient(thread, model, std::move(script));
    return out;
  }

  // This lookup comes before the busy check, so a client that repeats a submission while its run
  // is still live gets that run and not THREAD_BUSY.
  if (auto existing = store_.runByKey(user->id, key)) {
    // The same submission again: answer with the run it already made.
    if (existing->message != message || (thread_id && *thread_id != existing->thread_id)) {
      out.refusal = error(422, "This idempotency key was already used for a different message",
                          "IDEMPOTENCY_KEY_REUSED");
      return out;
    }
    out.durable = true;
    out.run_id = existing->id;
    out.thread_id = existing->thread_id;
    return out;
  }

  const int64_t now = clock_();
  std::string thread;
  std::vector<EarlierTurn> earlier;
  if (thread_id) {
    auto record = store_.threadById(*thread_id);
    if (!record || record->user_id != user->id) {
      out.refusal = error(404, "Conversation not found", "THREAD_NOT_FOUND");
      return out;
    }
    if (store_.liveRunInThread(*thread_id)) {
      out.refusal =
          error(409, "This conversation is still answering an earlier message", "THREAD_BUSY");
      return out;
    }
    thread = *thread_id;
    // Read before the new run is created, so the list holds the earlier turns without this
    // message.
    earlier = earlierTurns(store_, thread);
  } else {
    thread = newId("thr_");
    // The thread is created before the run that refers to it, and takes its title from this first
    // message.
    store_.createThread(ThreadRecord{thread, user->id, titleFromMessage(message), now, now});
  }

  RunRecord run;
  run.id = newId("run_");
  run.user_id = user->id;
  run.thread_id = thread;
  run.idempotency_key = key;
  run.state = "queued";
  run.requested_model = requested_model;
  run.selected_model = model;
  run.message = message;
  run.turn_order = store_.turnCount(thread);
  // Turn orders 0, 1 and 2 give 0, 2 and 4, leaving one free number after each message.
  run.message_seq = run.turn_order * 2;
  run.created_at = now;
  run.updated_at = now;
  EventRecord accepted{1, "run.accepted",
                       acceptedData(run.id, thread, run.message_seq, run.turn_order).dump(), now};
  // The run and its accepted event are stored before the host starts it, so the events that follow
  // have a stored run to belong to.
  store_.createRun(run, accepted);
  // turn_order counts from 0 and the script's turn number from 1, which matches the numbering of
  // anonymous turns.
  Script script = script_for(thread, run.turn_order + 1, earlier, true);
  bindBuildLaunches(script, user->id, thread);
  runs_.startDurable(run, std::move(script));
  out.durable = true;
  out.run_id = run.id;
  out.thread_id = thread;
  return out;
}

ReplayTarget Api::openReplay(const Request& request, const std::string& raw_run_id) {
  ReplayTarget out;
  auto user = authenticate(request);
  if (!user) {
    out.refusal = error(401, "Not authenticated: the access token is missing, invalid or expired",
                        "UNAUTHORIZED");
    return out;
  }
  auto run_id = urlDecode(raw_run_id);
  // An id that cannot be decoded, an unknown run and another user's run all end in the same 404.
  auto run = run_id ? store_.runById(*run_id) : std::nullopt;
  if (!run || run->user_id != user->id) {
    out.refusal = error(404, "Run not found", "RUN_NOT_FOUND");
    return out;
  }
  auto query = parseQuery(request.query);
  // An after_seq that is missing or empty leaves the target's default in place.
  if (auto it = query.find("after_seq"); it != query.end() && !it->second.empty()) {
    int64_t value = 0;
    const std::string& text = it->second;
    // At most 15 digits keeps the value below 10^15, far under the limit of int64_t, so stoll
    // cannot overflow. A sign, a space or a decimal point fails the digit test, so "-1" and "1.5"
    // are refused.
    bool digits = text.size() <= 15 && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      out.refusal =
          error(400, "after_seq must be a whole number of zero or more", "INVALID_REQUEST");
      return out;
    }
    value = std::stoll(text);
    out.after_seq = value;
  }
  out.run = *run;
  return out;
}

}  // namespace lumenary::server
