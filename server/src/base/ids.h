// Random identifiers and secrets (libsodium's CSPRNG) and the one-way hash
// under which secrets are stored. Call initCrypto() once before use.
#pragma once

#include <string>
#include <string_view>

namespace lumenary::server {

bool initCrypto();
std::string randomHex(size_t bytes);
// prefix + 24 random hex digits, e.g. "run_3f…".
std::string newId(std::string_view prefix);
// Hex BLAKE2b-256 digest of a secret; secrets are never stored in clear.
std::string hashSecret(std::string_view secret);
// Constant-time comparison for secrets of equal length.
bool secretsEqual(std::string_view a, std::string_view b);

}  // namespace lumenary::server
