// The sign-in operations: the authorize URL, the local login page and its
// form, the code exchange and refresh, the signed-in user (/me) and the
// user's API tokens (/tokens).
#pragma once

#include <cstdint>
#include <string>

#include "auth/auth.h"
#include "http/router.h"

namespace lumenary::server {

struct SignInConfig {
  uint16_t port = 3847;
  std::string dev_origin = "http://localhost:1420";
  std::string default_email;  // prefilled on the login page
};

void registerSignInRoutes(RouteTable<User>& table, AuthService& auth, Store& store,
                          SignInConfig config, Clock clock);

std::string loginPageHtml(const std::string& request_id, const std::string& email,
                          const std::string& screen_hint, const std::string& error);

}  // namespace lumenary::server
