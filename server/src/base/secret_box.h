// Seals secrets the local API must keep (provider keys, connector keys) with
// libsodium's crypto_secretbox under a key file of the data directory.
// The key file is created owner-only (0600) on first use and never leaves
// that directory; a key file of the wrong size fails loudly instead of
// silently opening nothing. Immutable after construction: safe to share
// between threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lumenary::server {

class SecretBox {
 public:
  // Reads `data_dir/secret.key`, creating it when it does not exist.
  // Throws std::runtime_error when the file cannot be created or is malformed.
  static SecretBox openOrCreate(const std::filesystem::path& data_dir);

  // A printable sealed form (version prefix, Base64 of nonce + ciphertext),
  // safe for a TEXT column. A fresh random nonce every time.
  std::string seal(std::string_view plaintext) const;
  // The plaintext, or nothing for a blob this key did not seal or that was altered.
  std::optional<std::string> open(std::string_view sealed) const;

 private:
  explicit SecretBox(std::string key) : key_(std::move(key)) {}
  std::string key_;
};

}  // namespace lumenary::server
