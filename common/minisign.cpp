/*
 * Creates Ed25519 keys, writes and parses their text forms, and signs and checks files through
 * libsodium. `sign_file` and `verify_file` mirror each other: both hash the file, use one
 * signature for the hash and a second for that signature joined with the trusted comment, so a
 * change to the layout must be made in both. Bad input comes back as a `Failure`. Call
 * `initialize` before the rest, as libsodium requires.
 */
#include "minisign.h"

#include <sodium.h>

#include <cstring>
#include <fstream>
#include <vector>

namespace lumenary::minisign {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::string_view kSecretHeader = "lumenary release secret key";

// Lines without their ends ("\n" or "\r\n"); a final empty line is dropped.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // The views point into `text`, which must outlive them. An inner blank line is kept as an empty
  // entry, so it changes the line counts that the parsers check: "a\r\nb\n" gives two lines,
  // "a\n\nb" gives three.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

std::string hex_key_id(const std::array<unsigned char, 8>& id) {
  // Shown as the little-endian number it is, as minisign prints it.
  static const char* digits = "0123456789ABCDEF";
  std::string text;
  // Walks from the last byte to the first: an id stored as 01 02 03 04 05 06 07 08 prints as
  // 0807060504030201.
  for (int i = 7; i >= 0; --i) {
    text += digits[id[i] >> 4];
    text += digits[id[i] & 15];
  }
  return text;
}

Result<std::array<unsigned char, 64>> file_hash(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return Failure{"cannot read " + file.string()};
  crypto_generichash_state state;
  // No key and a 64-byte result; signer and verifier must agree on both.
  crypto_generichash_init(&state, nullptr, 0, 64);
  std::vector<char> buffer(1 << 16);
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read is usually short and sets the fail flag, yet its bytes count: a 70000-byte
    // file gives 65536, then 4464.
    const auto count = in.gcount();
    if (count > 0) {
      crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                                static_cast<unsigned long long>(count));
    }
  }
  // Reaching the end also stops the loop; the bad flag tells a real read error from it.
  if (in.bad()) return Failure{"cannot read " + file.string()};
  std::array<unsigned char, 64> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return hash;
}

}  // namespace

bool initialize() { return sodium_init() >= 0; }

KeyPair generate_key_pair() {
  KeyPair pair;
  crypto_sign_keypair(pair.public_key.key.data(), pair.secret_key.key.data());
  // The key id is random, not derived from the key; both halves carry the same one so that
  // `verify_file` can spot a wrong key.
  randombytes_buf(pair.public_key.key_id.data(), pair.public_key.key_id.size());
  pair.secret_key.key_id = pair.public_key.key_id;
  return pair;
}

std::string base64(std::string_view bytes) {
  // The length macro counts a closing zero byte, which the resize below cuts off: 3 bytes need 5
  // places and leave 4 characters.
  std::string text(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(text.data(), text.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  text.resize(std::strlen(text.c_str()));
  return text;
}

Result<std::string> from_base64(std::string_view text) {
  // Base64 text is longer than what it encodes, so its own length is room enough.
  std::string bytes(text.size(), '\0');
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder can succeed with characters left over; the comparison with
  // the end of the text refuses such a tail.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(),
                        text.size(), nullptr, &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return Failure{"not valid Base64"};
  }
  bytes.resize(length);
  return bytes;
}

std::string public_key_file(const PublicKey& key) {
  std::string bytes = "Ed";
  bytes.append(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  bytes.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  return std::string(kUntrusted) + " minisign public key " + hex_key_id(key.key_id) + "\n" +
         base64(bytes) + "\n";
}

Result<PublicKey> parse_public_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || lines[0].substr(0, kUntrusted.size()) != kUntrusted) {
    return Failure{"the public key is not a minisign public key file"};
  }
  auto bytes = from_base64(lines[1]);
  if (auto* failure = std::get_if<Failure>(&bytes))
    return Failure{"the public key is " + failure->message};
  const std::string& raw = std::get<std::string>(bytes);
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, hence the offsets 2 and 10 below.
  if (raw.size() != 42 || raw.compare(0, 2, "Ed") != 0) {
    return Failure{"the public key is not an Ed25519 minisign key"};
  }
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

Result<PublicKey> parse_public_key_setting(std::string_view setting) {
  if (setting.empty()) return Failure{"no update public key is set in this build"};
  auto text = from_base64(setting);
  if (auto* failure = std::get_if<Failure>(&text))
    return Failure{"the update public key is " + failure->message};
  // There are two layers of Base64: the setting wraps the whole file text, whose second line is
  // decoded again here.
  return parse_public_key_file(std::get<std::string>(text));
}

std::string secret_key_file(const SecretKey& key) {
  std::string bytes(reinterpret_cast<const char*>(key.key_id.data()), key.key_id.size());
  bytes.append(reinterpret_cast<const char*>(key.key.data()), key.key.size());
  std::string text = std::string(kSecretHeader) + "\n" + base64(bytes) + "\n";
  sodium_memzero(bytes.data(), bytes.size());
  return text;
}

Result<SecretKey> parse_secret_key_file(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() != 2 || lines[0] != kSecretHeader) {
    return Failure{"not a Lumenary release secret key file"};
  }
  auto bytes = from_base64(lines[1]);
  // 8 bytes of key id and 64 of key make 72; unlike the public form there is no algorithm prefix.
  if (std::holds_alternative<Failure>(bytes) || std::get<std::string>(bytes).size() != 72) {
    return Failure{"the secret key file is damaged"};
  }
  std::string& raw = std::get<std::string>(bytes);
  SecretKey key;
  std::memcpy(key.key_id.data(), raw.data(), 8);
  std::memcpy(key.key.data(), raw.data() + 8, 64);
  sodium_memzero(raw.data(), raw.size());
  return key;
}

Result<std::string> sign_file(const std::filesystem::path& file, const SecretKey& key,
                              std::string_view trusted_comment) {
  // A line break would add lines to the signature file, which `verify_file` accepts only with
  // exactly four.
  if (trusted_comment.find_first_of("\r\n") != std::string_view::npos) {
    return Failure{"the trusted comment must be one line"};
  }
  auto hash = file_hash(file);
  if (auto* failure = std::get_if<Failure>(&hash)) return *failure;
  std::array<unsigned char, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, std::get<0>(hash).data(), 64, key.key.data());
  std::string signed_part = "ED";
  signed_part.append(reinterpret_cast<const char*>(key.key_id.data()), 8);
  signed_part.append(reinterpret_cast<const char*>(signature.data()), 64);
  // The second signature covers the first one's 64 bytes followed by the comment, which ties the
  // comment to this file.
  std::string global_input(reinterpret_cast<const char*>(signature.data()), 64);
  global_input += trusted_comment;
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global_input.data()),
                       global_input.size(), key.key.data());
  return std::string(kUntrusted) + " signature from lumenary release key\n" + base64(signed_part) +
         "\n" + std::string(kTrusted) + std::string(trusted_comment) + "\n" +
         base64(std::string_view(reinterpret_cast<const char*>(global.data()), 64)) + "\n";
}

Result<Verified> verify_file(const std::filesystem::path& file, std::string_view signature_text,
                             const PublicKey& key) {
  auto lines = lines_of(signature_text);
  if (lines.size() != 4 || lines[0].substr(0, kUntrusted.size()) != kUntrusted ||
      lines[2].substr(0, kTrusted.size()) != kTrusted) {
    return Failure{"the signature file is incomplete or damaged"};
  }
  auto signed_part = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (std::holds_alternative<Failure>(signed_part) || std::holds_alternative<Failure>(global)) {
    return Failure{"the signature file is incomplete or damaged"};
  }
  const std::string& part = std::get<std::string>(signed_part);
  const std::string& global_signature = std::get<std::string>(global);
  // 2 + 8 + 64 makes 74 bytes. The sizes must be checked before the memcmp and the raw pointers
  // below reach into the data, where the signature starts at offset 10.
  if (part.size() != 74 || global_signature.size() != 64) {
    return Failure{"the signature file is incomplete or damaged"};
  }
  // The comparison is case-sensitive: Ed is the legacy form, ED the hashed one.
  if (part.compare(0, 2, "Ed") == 0) {
    return Failure{"the package has a legacy signature that does not cover its hash"};
  }
  if (part.compare(0, 2, "ED") != 0) return Failure{"the signature algorithm is not supported"};
  // Comparing ids first gives a clearer message; proof of the key comes from the signature check.
  if (std::memcmp(part.data() + 2, key.key_id.data(), 8) != 0) {
    return Failure{"the package was signed with another key"};
  }
  auto hash = file_hash(file);
  if (auto* failure = std::get_if<Failure>(&hash)) return *failure;
  const auto* signature = reinterpret_cast<const unsigned char*>(part.data() + 10);
  if (crypto_sign_verify_detached(signature, std::get<0>(hash).data(), 64, key.key.data()) != 0) {
    return Failure{"the package does not match its signature"};
  }
  const std::string_view comment = lines[2].substr(kTrusted.size());
  // Must rebuild exactly what `sign_file` signed: the 64 signature bytes, then the comment without
  // its label.
  std::string global_input(part.data() + 10, 64);
  global_input += comment;
  if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(global_signature.data()),
                                  reinterpret_cast<const unsigned char*>(global_input.data()),
                                  global_input.size(), key.key.data()) != 0) {
    return Failure{"the signature's trusted comment was altered"};
  }
  // The comment is handed out only after both signatures hold, so the caller never gets an
  // unverified one.
  return Verified{std::string(comment)};
}

}  // namespace lumenary::minisign
