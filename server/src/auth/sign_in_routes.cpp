/*
 * Serves the HTTP side of sign-in and of API token management. A client asks for an authorize URL,
 * the browser opens the login page it names, and the posted form redirects back with a code that
 * the client trades for tokens. Handlers check the input and shape the answers, while AuthService
 * and Store hold the state, so the request id, the code and the refresh token are what link one
 * call to the next. Routes added with publicRoute work without a signed-in user; those added with
 * route receive one.
 */
#include "auth/sign_in_routes.h"

#include <nlohmann/json.hpp>
#include <set>

#include "base/ids.h"
#include "http/http_util.h"
#include "http/json_response.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

// Shared by the token answers and /me, so the user has one shape everywhere in these responses.
json userJson(const User& user) { return json{{"id", user.id}, {"email", user.email}}; }

// The answer of a code exchange and of a refresh: both tokens and the principal.
json issuedTokensJson(const IssuedTokens& tokens) {
  // These keys are camelCase while tokenJson uses snake_case. Clients read both as they stand, so
  // a rename on either side breaks them.
  return json{{"accessToken", tokens.access_token},
              {"refreshToken", tokens.refresh_token},
              {"user", userJson(tokens.user)}};
}

// Describes an API token without its secret, which makes it fit for lists. Times that aren't set
// are sent as null rather than left out, so the keys are the same for every token.
json tokenJson(const TokenRecord& t) {
  return json{{"id", t.id},
              {"name", t.name},
              {"token_prefix", t.prefix},
              {"created_at", formatTimestamp(t.created_at)},
              {"last_used_at", t.last_used_at ? json(formatTimestamp(*t.last_used_at)) : json()},
              {"revoked_at", t.revoked_at ? json(formatTimestamp(*t.revoked_at)) : json()}};
}

// Holds what the handlers need. It keeps references to the AuthService and the Store, so both must
// outlive every route that uses this object.
class SignIn {
 public:
  SignIn(AuthService& auth, Store& store, SignInConfig config, Clock clock)
      : auth_(auth), store_(store), config_(std::move(config)), clock_(std::move(clock)) {}

  bool allowedRedirect(const std::string& uri) const {
    const std::string port = std::to_string(config_.port);
    const std::set<std::string> allowed = {
        "http://localhost:4747/callback",
        "http://127.0.0.1:" + port + "/callback",
        "http://localhost:" + port + "/callback",
        config_.dev_origin + "/callback",
    };
    return allowed.count(uri) > 0;
  }

  // Starts a sign-in. All parameters are checked before a login request is stored, so a refused
  // call leaves nothing behind in memory.
  Response authorizeUrl(const Request& request) {
    auto query = parseQuery(request.query);
    const std::string redirect_uri = query["redirect_uri"];
    const std::string state = query["state"];
    if (redirect_uri.empty())
      return errorResponse(400, "redirect_uri is required", "INVALID_REQUEST");
    if (!allowedRedirect(redirect_uri)) {
      return errorResponse(400,
                           "This redirect_uri is not allowed by the local API: " + redirect_uri,
                           "REDIRECT_URI_NOT_ALLOWED");
    }
    // State is returned unchanged with the code, which lets the client match the redirect to the
    // sign-in it began.
    if (state.empty()) return errorResponse(400, "state is required", "INVALID_REQUEST");
    const std::string hint = query["screen_hint"];
    // An absent hint is accepted and shows the sign-in wording.
    if (!hint.empty() && hint != "sign-in" && hint != "sign-up") {
      return errorResponse(400, "screen_hint must be sign-in or sign-up", "INVALID_REQUEST");
    }
    // The 0 is a placeholder; createLoginRequest sets the real deadline.
    std::string id = auth_.createLoginRequest(LoginRequest{redirect_uri, state, hint, 0});
    // The login page is served on the origin the client used for this request.
    return jsonResponse(
        200, json{{"url", localOrigin(request, config_.port) + "/auth/login?request=" + id}});
  }

  // Shows the form for a pending request, or a 400 page when the id is unknown or past its
  // deadline. Looking at the page doesn't consume the request, so it can be reloaded until the
  // form is accepted.
  Response loginPage(const Request& request) {
    auto query = parseQuery(request.query);
    const std::string id = query["request"];
    auto login = auth_.loginRequest(id);
    Response response;
    response.content_type = "text/html; charset=utf-8";
    // Set before the branch so that both the form and the expired page stay out of caches.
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
    // The last argument is the error text; a first visit has none.
    response.body = loginPageHtml(id, config_.default_email, login->screen_hint, "");
    return response;
  }

  // Handles the posted form in three steps: find the pending request, check the email, then
  // complete the login. Only the last step uses up the request.
  Response submitLogin(const Request& request) {
    auto form = parseQuery(request.body, true);
    const std::string id = form["request"];
    const std::string email = trimWhitespace(form["email"]);
    auto login = auth_.loginRequest(id);
    if (!login) {
      // Reuses the expired page by asking for an empty id. Real ids are 32 hex digits, so the
      // lookup fails and loginPage takes its 400 branch.
      Response response = loginPage(Request{"GET", "/auth/login", "request=", {}, {}});
      return response;
    }
    // A bad address shows the form again with the same id and the typed text, so the user can
    // correct it without starting over.
    if (!isValidEmail(email)) {
      Response response;
      response.status = 400;
      response.content_type = "text/html; charset=utf-8";
      response.headers.emplace_back("Cache-Control", "no-store");
      response.body = loginPageHtml(id, email, login->screen_hint,
                                    "Enter an email address like name@example.com.");
      return response;
    }
    // completeLogin looks the request up again and reads the clock anew, so it can still expire
    // after the check above.
    auto location = auth_.completeLogin(id, email);
    if (!location) return errorResponse(400, "The sign-in request has expired", "LOGIN_EXPIRED");
    Response response;
    // The browser follows the 302 with a GET to the client's callback, which carries the code and
    // the state.
    response.status = 302;
    // The redirect has no body, so it names no content type.
    response.content_type.clear();
    response.headers.emplace_back("Location", *location);
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
  }

  Response exchangeToken(const Request& request) {
    auto body = parseJsonObject(request.body);
    if (!body) return errorResponse(400, "Request body is not a JSON object", "INVALID_JSON");
    // A missing key becomes null, so one is_string test covers both an absent code and one of the
    // wrong type.
    const json code = body->value("code", json());
    if (!code.is_string()) return errorResponse(400, "code is required", "INVALID_REQUEST");
    auto tokens = auth_.exchangeCode(code.get<std::string>());
    // One answer covers every way exchangeCode can fail, so the caller isn't told which it was.
    if (!tokens) {
      return errorResponse(400, "The authorization code is invalid, expired or already used",
                           "INVALID_GRANT");
    }
    return jsonResponse(200, issuedTokensJson(*tokens));
  }

  // Swaps a refresh token for a new pair. The client must save both new tokens, because the one it
  // sent stops working once this succeeds.
  Response refreshToken(const Request& request) {
    auto body = parseJsonObject(request.body);
    if (!body) return errorResponse(400, "Request body is not a JSON object", "INVALID_JSON");
    const json token = body->value("refresh_token", json());
    if (!token.is_string())
      return errorResponse(400, "refresh_token is required", "INVALID_REQUEST");
    auto tokens = auth_.refresh(token.get<std::string>());
    // 401 here, unlike the 400 of the code exchange, tells the client that its session can't be
    // continued and that it must sign in again.
    if (!tokens) {
      return errorResponse(401, "The refresh token is invalid, expired or already used",
                           "INVALID_REFRESH_TOKEN");
    }
    return jsonResponse(200, issuedTokensJson(*tokens));
  }

  Response listTokens(const User& user) {
    json tokens = json::array();
    for (const TokenRecord& token : store_.apiTokens(user.id)) tokens.push_back(tokenJson(token));
    return jsonResponse(200, json{{"tokens", tokens}});
  }

  // Creates an API token and answers 201 with its description and secret.
  Response createToken(const User& user, const Request& request) {
    auto body = parseJsonObject(request.body);
    if (!body) return errorResponse(400, "Request body is not a JSON object", "INVALID_JSON");
    const json name = body->value("name", json());
    // The name is tested after trimming, so one made only of whitespace is refused.
    if (!name.is_string() || trimWhitespace(name.get<std::string>()).empty()) {
      return errorResponse(400, "A token needs a name", "INVALID_REQUEST");
    }
    // Counts bytes of the name as sent, before trimming, so surrounding whitespace and multi-byte
    // characters use up the 200.
    if (name.get<std::string>().size() > 200) {
      return errorResponse(400, "The token name is too long", "INVALID_REQUEST");
    }
    CreatedApiToken created = auth_.createApiToken(user, trimWhitespace(name.get<std::string>()));
    json out = tokenJson(created.record);
    // The secret is added to this answer alone; listTokens builds its entries from tokenJson,
    // which has no such field.
    out["token"] = created.token;
    return jsonResponse(201, out);
  }

  Response revokeToken(const User& user, const std::string& id) {
    // The user's id goes along with the token id, so the store can tie the revocation to the
    // owner. A refusal is reported as not found.
    if (!store_.revokeApiToken(id, user.id, clock_())) {
      return errorResponse(404, "Token not found", "TOKEN_NOT_FOUND");
    }
    return jsonResponse(200, json{{"revoked", true}, {"id", id}});
  }

 private:
  AuthService& auth_;
  Store& store_;
  SignInConfig config_;
  Clock clock_;
};

}  // namespace

// Builds the page by joining fixed markup with four inserted values. The hint only selects between
// two fixed headings and is never written out; the other three are escaped.
std::string loginPageHtml(const std::string& request_id, const std::string& email,
                          const std::string& screen_hint, const std::string& error) {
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
  // Carries the request id through the form, which is how submitLogin finds the pending request
  // again. Escaping matters because the value sits inside a quoted attribute.
  html += htmlEscape(request_id);
  html += R"html(">
<label for="email">Email</label>
<input id="email" name="email" type="email" autocomplete="email" required value=")html";
  html += htmlEscape(email);
  html += R"html(">
<button type="submit">Continue</button>)html";
  // The error paragraph stands inside the form, below the button, and is left out when there is no
  // message.
  if (!error.empty()) html += "\n<p class=\"error\" role=\"alert\">" + htmlEscape(error) + "</p>";
  html += R"html(
<p class="note">Local accounts belong to the user who started this server.</p>
</form></main></body></html>
)html";
  return html;
}

void registerSignInRoutes(RouteTable<User>& table, AuthService& auth, Store& store,
                          SignInConfig config, Clock clock) {
  // Each lambda that captures this pointer shares ownership, so the object lives as long as the
  // routes do, well after this function returns.
  auto sign_in = std::make_shared<SignIn>(auth, store, std::move(config), std::move(clock));
  table.publicRoute("GET", "/auth/authorize-url",
                    [sign_in](auto& request, auto&) { return sign_in->authorizeUrl(request); });
  table.publicRoute("GET", "/auth/login",
                    [sign_in](auto& request, auto&) { return sign_in->loginPage(request); });
  table.publicRoute("POST", "/auth/login",
                    [sign_in](auto& request, auto&) { return sign_in->submitLogin(request); });
  table.publicRoute("POST", "/auth/token",
                    [sign_in](auto& request, auto&) { return sign_in->exchangeToken(request); });
  table.publicRoute("POST", "/auth/refresh",
                    [sign_in](auto& request, auto&) { return sign_in->refreshToken(request); });
  // Needs no SignIn object, since the router already hands over the user.
  table.route("GET", "/me", [](const User& user, auto&, auto&) {
    return jsonResponse(200, json{{"user", userJson(user)}});
  });
  table.route("GET", "/tokens",
              [sign_in](const User& user, auto&, auto&) { return sign_in->listTokens(user); });
  table.route("POST", "/tokens", [sign_in](const User& user, auto& request, auto&) {
    return sign_in->createToken(user, request);
  });
  // s[1] is the token id that the star matched in the path.
  table.route("DELETE", "/tokens/*", [sign_in](const User& user, auto&, auto& s) {
    return sign_in->revokeToken(user, s[1]);
  });
}

}  // namespace lumenary::server
