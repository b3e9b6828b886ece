// Signs an email in to a running `lumenary serve` the way a browser would
// (authorize URL, login form, code exchange), for tests about other things.
#pragma once

#include <cstdint>
#include <string>

namespace lumenary::testing {

struct SignedIn {
  std::string access_token;
  std::string user_id;
};

// Throws std::runtime_error when any step is refused.
SignedIn signInAs(uint16_t port, const std::string& email);

}  // namespace lumenary::testing
