// Local sign-in and credentials. The login page's requests live in memory for
// a few minutes; codes, access, refresh and API tokens are stored as hashes
// only. Single-threaded, like the store it writes to.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/http_types.h"
#include "storage/store.h"

namespace lumenary::server {

struct AuthConfig {
  int64_t access_ttl_ms = 3600 * 1000;
  int64_t refresh_ttl_ms = 30LL * 24 * 3600 * 1000;
  int64_t code_ttl_ms = 5 * 60 * 1000;
  int64_t login_request_ttl_ms = 15 * 60 * 1000;
  std::string api_token_prefix = "lmn_";
};

struct LoginRequest {
  std::string redirect_uri;
  std::string state;
  std::string screen_hint;
  int64_t expires_at = 0;
};

struct IssuedTokens {
  std::string access_token;
  std::string refresh_token;
  User user;
};

struct CreatedApiToken {
  TokenRecord record;
  std::string token;  // the whole secret, returned once
};

class AuthService {
 public:
  AuthService(Store& store, AuthConfig config, Clock clock);

  std::string createLoginRequest(LoginRequest request);
  std::optional<LoginRequest> loginRequest(const std::string& id);
  // Consumes the login request and returns the redirect location carrying a
  // one-time code and the unchanged state; nothing when the request is gone.
  std::optional<std::string> completeLogin(const std::string& id, const std::string& email);

  std::optional<IssuedTokens> exchangeCode(const std::string& code);
  // Rotates both tokens: the old pair stops working.
  std::optional<IssuedTokens> refresh(const std::string& refresh_token);
  // Accepts an unexpired access token or an unrevoked API token.
  std::optional<User> authenticate(const std::string& bearer);

  CreatedApiToken createApiToken(const User& user, const std::string& name);

 private:
  IssuedTokens issue(const User& user, const std::string& session_id);

  Store& store_;
  AuthConfig config_;
  Clock clock_;
  std::map<std::string, LoginRequest> login_requests_;
};

bool isValidEmail(const std::string& email);

// The user a request's bearer token (Authorization header) belongs to, if any.
std::optional<User> authenticateBearer(AuthService& auth, const Request& request);

}  // namespace lumenary::server
