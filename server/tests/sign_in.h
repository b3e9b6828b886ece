// Signs an email in to a running `lumenary serve` the way a browser would:
// authorize URL, the login page, its form, the redirect with the code, the
// code exchange. Every step is checked; the one shared helper for tests.
#pragma once

#include <cstdint>
#include <string>

namespace lumenary::testing {

struct SignedIn {
  std::string access_token;
  std::string refresh_token;
  std::string user_id;
  std::string email;
};

// Throws std::runtime_error naming the step that went wrong.
SignedIn signInAs(uint16_t port, const std::string& email,
                  const std::string& redirect = "http://localhost:4747/callback");

}  // namespace lumenary::testing
