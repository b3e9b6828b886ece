// Signatures in the minisign format (Ed25519), as release packages carry them.
//
// A public key file is two lines: an untrusted comment, then the Base64 of
// "Ed" + key id (8 bytes) + public key (32 bytes). A signature file is four:
// an untrusted comment; the Base64 of the algorithm ("ED": the file's
// BLAKE2b-512 hash is signed) + key id + signature (64 bytes); the trusted
// comment ("trusted comment: …"); the Base64 of the global signature, which
// signs the signature followed by the trusted comment's text. Only prehashed
// ("ED") signatures are accepted: the legacy form signs the whole file as it
// is and is refused.
//
// The secret key file is this project's own: one line of Base64 holding the
// key id and the 64-byte Ed25519 secret key, written with mode 0600.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumenary::minisign {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

struct SecretKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 64> key{};
};

struct KeyPair {
  PublicKey public_key;
  SecretKey secret_key;
};

// Failure texts are meant for people: they say what did not match.
struct Failure {
  std::string message;
};
template <typename T>
using Result = std::variant<T, Failure>;

bool initialize();  // libsodium; false when it cannot start

KeyPair generate_key_pair();

// The public key file's text, and the Base64 of that text (how a build setting carries it).
std::string public_key_file(const PublicKey& key);
std::string base64(std::string_view bytes);
Result<std::string> from_base64(std::string_view text);

Result<PublicKey> parse_public_key_file(std::string_view text);
// The build setting's form: the Base64 of a public key file's text.
Result<PublicKey> parse_public_key_setting(std::string_view setting);

std::string secret_key_file(const SecretKey& key);
Result<SecretKey> parse_secret_key_file(std::string_view text);

// Signs the file's BLAKE2b-512 hash; the trusted comment must be one line.
Result<std::string> sign_file(const std::filesystem::path& file, const SecretKey& key,
                              std::string_view trusted_comment);

struct Verified {
  std::string trusted_comment;
};

// Checks the signature file's text against the file and the key.
Result<Verified> verify_file(const std::filesystem::path& file, std::string_view signature_text,
                             const PublicKey& key);

}  // namespace lumenary::minisign
