/*
 * Wraps libsodium to make random hex strings, hash secrets and compare them.
 */
#include "base/ids.h"

#include <sodium.h>

#include <vector>

namespace lumenary::server {

// sodium_init returns 1 when already initialised, so repeated calls also succeed.
bool initCrypto() { return sodium_init() >= 0; }

std::string randomHex(size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  randombytes_buf(raw.data(), raw.size());
  // sodium_bin2hex also writes a closing zero byte, which needs the extra place and is then
  // popped: 16 bytes give 33, then 32 characters.
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), raw.data(), raw.size());
  hex.pop_back();
  return hex;
}

std::string newId(std::string_view prefix) { return std::string(prefix) + randomHex(12); }

std::string hashSecret(std::string_view secret) {
  unsigned char digest[crypto_generichash_BYTES];
  // No key or salt is used, so equal secrets give equal digests and can be found by hash.
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(secret.data()),
                     secret.size(), nullptr, 0);
  char hex[crypto_generichash_BYTES * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

bool secretsEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace lumenary::server
