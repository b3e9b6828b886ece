/*
 * Turns an email entered at sign-in into credentials and checks those credentials later. A login
 * request held in memory becomes a one-time code, the code becomes an access and refresh pair, and
 * a refresh replaces the pair under the same session id. API tokens are made apart from that path
 * but are looked up by hash in the same way. The store receives only hashSecret output, so every
 * lookup hashes the presented value first.
 */
#include "auth/auth.h"

#include <algorithm>

#include "base/ids.h"
#include "http/http_util.h"

namespace lumenary::server {

// Checks shape only: one @ with text on both sides and at most 254 bytes. No dot is required, so
// "a@b" passes while "a@" and "a@b@c" fail.
bool isValidEmail(const std::string& email) {
  if (email.empty() || email.size() > 254) return false;
  size_t at = email.find('@');
  if (at == std::string::npos || at == 0 || at + 1 >= email.size()) return false;
  if (email.find('@', at + 1) != std::string::npos) return false;
  // Reading bytes as unsigned keeps UTF-8 bytes, 0x80 and up, from turning negative and failing
  // the test against the space.
  for (unsigned char c : email) {
    if (c <= ' ' || c == 0x7f || c == '<' || c == '>' || c == '"') return false;
  }
  return true;
}

AuthService::AuthService(Store& store, AuthConfig config, Clock clock)
    : store_(store), config_(std::move(config)), clock_(std::move(clock)) {}

std::string AuthService::createLoginRequest(LoginRequest request) {
  const int64_t now = clock_();
  // Abandoned requests are removed only here, so each new sign-in also keeps the map from growing
  // without end.
  std::erase_if(login_requests_,
                [now](const auto& entry) { return entry.second.expires_at <= now; });
  // Overwrites whatever deadline the caller put in.
  request.expires_at = now + config_.login_request_ttl_ms;
  std::string id = randomHex(16);
  login_requests_[id] = std::move(request);
  return id;
}

std::optional<LoginRequest> AuthService::loginRequest(const std::string& id) {
  auto it = login_requests_.find(id);
  if (it == login_requests_.end() || it->second.expires_at <= clock_()) return std::nullopt;
  return it->second;
}

std::optional<std::string> AuthService::completeLogin(const std::string& id,
                                                      const std::string& email) {
  auto request = loginRequest(id);
  if (!request) return std::nullopt;
  // Erased before the code is made, so one request id can yield at most one code.
  login_requests_.erase(id);
  const int64_t now = clock_();
  User user = store_.findOrCreateUser(email, now);
  std::string code = randomHex(24);
  store_.insertCode(hashSecret(code), user.id, request->redirect_uri, now + config_.code_ttl_ms);
  std::string location = request->redirect_uri;
  // A redirect that already has a query is extended with "&"; a plain "/callback" becomes
  // "/callback?code=...&state=...".
  location += location.find('?') == std::string::npos ? '?' : '&';
  location += "code=" + urlEncode(code) + "&state=" + urlEncode(request->state);
  return location;
}

IssuedTokens AuthService::issue(const User& user, const std::string& session_id) {
  const int64_t now = clock_();
  IssuedTokens tokens{"lat_" + randomHex(32), "lrt_" + randomHex(32), user};
  TokenRecord access;
  access.id = newId("at_");
  access.kind = "access";
  access.user_id = user.id;
  access.session_id = session_id;
  access.expires_at = now + config_.access_ttl_ms;
  access.created_at = now;
  store_.insertToken(hashSecret(tokens.access_token), access);
  // The copy gives both tokens the same user, session id and creation time; only id, kind and
  // expiry differ.
  TokenRecord refresh = access;
  refresh.id = newId("rt_");
  refresh.kind = "refresh";
  refresh.expires_at = now + config_.refresh_ttl_ms;
  store_.insertToken(hashSecret(tokens.refresh_token), refresh);
  return tokens;
}

std::optional<IssuedTokens> AuthService::exchangeCode(const std::string& code) {
  if (code.empty()) return std::nullopt;
  auto user_id = store_.consumeCode(hashSecret(code), clock_());
  if (!user_id) return std::nullopt;
  auto user = store_.userById(*user_id);
  if (!user) return std::nullopt;
  // Each exchanged code starts a session of its own.
  return issue(*user, newId("ses_"));
}

std::optional<IssuedTokens> AuthService::refresh(const std::string& refresh_token) {
  if (refresh_token.empty()) return std::nullopt;
  auto record = store_.tokenByHash(hashSecret(refresh_token));
  const int64_t now = clock_();
  if (!record || record->kind != "refresh" || record->revoked_at ||
      (record->expires_at && *record->expires_at <= now)) {
    return std::nullopt;
  }
  auto user = store_.userById(record->user_id);
  if (!user) return std::nullopt;
  // Must come before issue(): the new pair reuses this session id, so revoking afterwards would
  // hit the new tokens too.
  store_.revokeSession(record->session_id, now);
  return issue(*user, record->session_id);
}

std::optional<User> AuthService::authenticate(const std::string& bearer) {
  if (bearer.empty()) return std::nullopt;
  auto record = store_.tokenByHash(hashSecret(bearer));
  if (!record || record->revoked_at) return std::nullopt;
  const int64_t now = clock_();
  // A refresh token falls through to the last branch, so it can't be used as a bearer credential.
  if (record->kind == "access") {
    if (!record->expires_at || *record->expires_at <= now) return std::nullopt;
  } else if (record->kind == "api") {
    store_.touchToken(record->id, now);
  } else {
    return std::nullopt;
  }
  return store_.userById(record->user_id);
}

CreatedApiToken AuthService::createApiToken(const User& user, const std::string& name) {
  const int64_t now = clock_();
  CreatedApiToken created;
  created.token = config_.api_token_prefix + randomHex(24);
  TokenRecord& r = created.record;
  r.id = newId("tok_");
  r.kind = "api";
  r.user_id = user.id;
  // The token is its own session, which fills the required session_id column and ties it to no
  // sign-in.
  r.session_id = r.id;
  r.name = name;
  // Keeps a recognisable start for lists: with "lmn_" that is 4 + 6 = 10 characters.
  r.prefix = created.token.substr(0, config_.api_token_prefix.size() + 6);
  r.created_at = now;
  store_.insertToken(hashSecret(created.token), r);
  return created;
}

std::optional<User> authenticateBearer(AuthService& auth, const Request& request) {
  std::string header = request.header("authorization");
  const std::string scheme = "bearer ";
  // Anything no longer than the 7 characters of the scheme carries no token; the scheme itself
  // matches in any case.
  if (header.size() <= scheme.size()) return std::nullopt;
  std::string prefix = header.substr(0, scheme.size());
  std::transform(prefix.begin(), prefix.end(), prefix.begin(), ::tolower);
  if (prefix != scheme) return std::nullopt;
  return auth.authenticate(trimWhitespace(header.substr(scheme.size())));
}

}  // namespace lumenary::server
