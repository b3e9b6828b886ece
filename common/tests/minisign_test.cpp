// Package signatures: only an intact prehashed signature by the right key,
// with its trusted comment unaltered, is accepted.
#include "minisign.h"

#include <gtest/gtest.h>
#include <sodium.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>

namespace lumenary::minisign {
namespace {

namespace fs = std::filesystem;

// Sets up a fresh directory, a package file and a key pair before each test, so a test may
// overwrite the package without affecting another.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initialize());
    char pattern[] = "/tmp/lumenary-minisign-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    package_ = dir_ / "lumenary-0.4.0.tar.gz";
    write(package_, std::string(200000, 'x') + "package body");
    keys_ = generate_key_pair();
  }
  void TearDown() override { fs::remove_all(dir_); }

  static void write(const fs::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string good_signature() {
    // std::get throws if signing returned a failure, which fails the test here and not later with
    // a misleading message.
    return std::get<std::string>(sign_file(package_, keys_.secret_key, "timestamp:1\tfile:p"));
  }

  fs::path dir_;
  fs::path package_;
  KeyPair keys_;
};

// Replaces line `index` (0-based) of a signature file's text.
std::string with_line(const std::string& text, size_t index,
                      const std::function<std::string(std::string)>& change) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // `index` must name an existing line. Text after the last newline was not collected and is
  // dropped.
  lines[index] = change(lines[index]);
  std::string out;
  for (const auto& each : lines) out += each + "\n";
  return out;
}

// Decodes a Base64 line, lets `change` alter the bytes, encodes it again.
std::string rewrite_bytes(const std::string& line,
                          const std::function<void(std::string&)>& change) {
  // Altering the decoded bytes and encoding them again keeps the line valid Base64, so the
  // verifier gets past decoding and reaches the check being tested.
  std::string bytes = std::get<std::string>(from_base64(line));
  change(bytes);
  return base64(bytes);
}

TEST_F(MinisignTest, OnlyTheIntactSignatureByTheRightKeyVerifies) {
  const std::string good = good_signature();
  const KeyPair other = generate_key_pair();
  // With the ids equal, comparing ids can't reject this key; only the signature check itself can.
  PublicKey other_with_same_id = other.public_key;
  other_with_same_id.key_id = keys_.public_key.key_id;

  // A legacy signature: the file itself signed, not its hash.
  std::string contents(200000, 'x');
  // Must stay byte for byte what SetUp wrote, or the legacy signature would be wrong for a second
  // reason.
  contents += "package body";
  unsigned char legacy[64];
  crypto_sign_detached(legacy, nullptr, reinterpret_cast<const unsigned char*>(contents.data()),
                       contents.size(), keys_.secret_key.key.data());
  const std::string legacy_text = with_line(good, 1, [&](const std::string& line) {
    return rewrite_bytes(line, [&](std::string& bytes) {
      // The decoded line holds 2 algorithm bytes, 8 bytes of key id and 64 of signature. Changing
      // the second byte to 'd' marks the legacy algorithm, and the new signature goes in at 2 + 8
      // = 10.
      bytes[1] = 'd';
      std::memcpy(bytes.data() + 10, legacy, 64);
    });
  });

  // The exact message is compared, so a case passes only when the intended check rejects it, not
  // just some check.
  struct Case {
    const char* name;
    std::string signature;
    PublicKey key;
    bool tamper_package;
    const char* failure;  // null: verifies
  };
  // The comment case flips the lowest bit of the last character, turning "file:p" into "file:q",
  // and leaves the signature line alone.
  const Case cases[] = {
      {"good", good, keys_.public_key, false, nullptr},
      {"wrong key", good, other.public_key, false, "the package was signed with another key"},
      {"wrong key with the same id", good, other_with_same_id, false,
       "the package does not match its signature"},
      {"flipped byte in the package", good, keys_.public_key, true,
       "the package does not match its signature"},
      {"flipped byte in the trusted comment",
       with_line(good, 2, [](std::string line) { return line.back() ^= 1, line; }),
       keys_.public_key, false, "the signature's trusted comment was altered"},
      {"legacy signature", legacy_text, keys_.public_key, false,
       "the package has a legacy signature that does not cover its hash"},
      {"truncated signature file", good.substr(0, good.size() / 2), keys_.public_key, false,
       "the signature file is incomplete or damaged"},
      {"wrong algorithm bytes",
       with_line(good, 1,
                 [](const std::string& line) {
                   // Only the algorithm changes; the key id and signature bytes stay as they were.
                   return rewrite_bytes(line, [](std::string& bytes) { bytes[0] = 'X'; });
                 }),
       keys_.public_key, false, "the signature algorithm is not supported"},
      {"flipped byte in the signature",
       with_line(good, 1,
                 [](const std::string& line) {
                   // Byte 40 lies within the signature, which spans bytes 10 to 73, so the
                   // algorithm and key id still match.
                   return rewrite_bytes(line, [](std::string& bytes) { bytes[40] ^= 1; });
                 }),
       keys_.public_key, false, "the package does not match its signature"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.tamper_package) {
      std::string tampered(200000, 'x');
      // Only the last letter differs and the length stays the same, so a size comparison would not
      // notice it.
      tampered += "package bodY";
      write(package_, tampered);
    }
    auto result = verify_file(package_, c.signature, c.key);
    if (c.failure == nullptr) {
      // The streamed message is evaluated only when the assertion fails, so std::get<Failure> is
      // not called on a verified result.
      ASSERT_TRUE(std::holds_alternative<Verified>(result)) << std::get<Failure>(result).message;
      EXPECT_EQ(std::get<Verified>(result).trusted_comment, "timestamp:1\tfile:p");
    } else {
      ASSERT_TRUE(std::holds_alternative<Failure>(result));
      EXPECT_EQ(std::get<Failure>(result).message, c.failure);
    }
    // The cases share one package file, so the next case needs the original content back.
    if (c.tamper_package) write(package_, std::string(200000, 'x') + "package body");
  }
}

TEST_F(MinisignTest, KeysRoundTripThroughTheirFilesAndTheBuildSetting) {
  const std::string public_file = public_key_file(keys_.public_key);
  // The setting is the whole key file in Base64, including its comment line and the key line that
  // is itself Base64.
  const std::string setting = base64(public_file);
  // Base64 writes 4 characters for every 3 bytes, padded, so 152 characters stand for 112 to 114
  // bytes of key file. A change to the file's comment text can alter this length.
  EXPECT_EQ(setting.size(), 152u);  // the build setting's documented length
  auto parsed = parse_public_key_setting(setting);
  ASSERT_TRUE(std::holds_alternative<PublicKey>(parsed));
  EXPECT_EQ(std::get<PublicKey>(parsed).key, keys_.public_key.key);
  EXPECT_EQ(std::get<PublicKey>(parsed).key_id, keys_.public_key.key_id);

  auto secret = parse_secret_key_file(secret_key_file(keys_.secret_key));
  ASSERT_TRUE(std::holds_alternative<SecretKey>(secret));
  EXPECT_EQ(std::get<SecretKey>(secret).key, keys_.secret_key.key);

  // Each setting gets further than the one before: nothing set, text that is not Base64, then
  // valid Base64 whose content is not a key file.
  const std::pair<const char*, const char*> bad_settings[] = {
      {"", "no update public key is set in this build"},
      {"not base64!", "the update public key is not valid Base64"},
      {"aGVsbG8=", "the public key is not a minisign public key file"},
  };
  for (const auto& [setting_text, failure] : bad_settings) {
    auto result = parse_public_key_setting(setting_text);
    ASSERT_TRUE(std::holds_alternative<Failure>(result)) << setting_text;
    EXPECT_EQ(std::get<Failure>(result).message, failure);
  }
  EXPECT_TRUE(std::holds_alternative<Failure>(parse_secret_key_file("garbage\n")));
}

}  // namespace
}  // namespace lumenary::minisign
