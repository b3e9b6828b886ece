/*
 * Turns a key file into a SecretBox and uses its key to encrypt and decrypt strings. openOrCreate
 * initialises libsodium, makes the key file if it is missing, then reads it back through the same
 * checks whether it is new or old. seal and open mirror each other: one lays out nonce,
 * authentication tag and ciphertext, encodes them and adds a prefix, and the other undoes those
 * steps in reverse, giving up with nullopt at the first one that fails.
 */
#include "base/secret_box.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace lumenary::server {
namespace {

constexpr std::string_view kPrefix = "sb1:";

std::runtime_error keyFileError(const std::filesystem::path& file, const std::string& what) {
  return std::runtime_error("secret key file " + file.string() + ": " + what);
}

// The buffer is one byte longer than a key so that an oversized file shows up: with a 32-byte key,
// a longer file yields a total of 33 and is refused, as is a short one. The descriptor stays open;
// the caller closes it.
std::string readKey(int fd, const std::filesystem::path& file) {
  std::string key(crypto_secretbox_KEYBYTES + 1, '\0');
  size_t total = 0;
  while (total < key.size()) {
    ssize_t n = ::read(fd, key.data() + total, key.size() - total);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw keyFileError(file, std::strerror(errno));
    if (n == 0) break;
    total += static_cast<size_t>(n);
  }
  if (total != crypto_secretbox_KEYBYTES) {
    throw keyFileError(file, "expected " + std::to_string(crypto_secretbox_KEYBYTES) +
                                 " bytes; refusing to use it (restore the right file or remove "
                                 "it together with the stored secrets)");
  }
  key.resize(total);
  return key;
}

}  // namespace

SecretBox SecretBox::openOrCreate(const std::filesystem::path& data_dir) {
  if (sodium_init() < 0) throw std::runtime_error("libsodium failed to initialise");
  const std::filesystem::path file = data_dir / "secret.key";
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) {
    std::string key(crypto_secretbox_KEYBYTES, '\0');
    crypto_secretbox_keygen(reinterpret_cast<unsigned char*>(key.data()));
    // Owner-only from the first byte; O_EXCL so two starts never write two keys.
    const std::filesystem::path temp = data_dir / ".secret.key.tmp";
    ::unlink(temp.c_str());
    int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) throw keyFileError(file, std::strerror(errno));
    bool ok = ::write(out, key.data(), key.size()) == static_cast<ssize_t>(key.size()) &&
              ::fsync(out) == 0;
    ::close(out);
    // link, unlike rename, fails when the target exists, so a key that another start has put in
    // place is kept. EEXIST is therefore not an error: the key made here is dropped and the open
    // below reads the existing one.
    if (!ok || ::link(temp.c_str(), file.c_str()) != 0) {
      int error = errno;
      ::unlink(temp.c_str());
      if (error != EEXIST) throw keyFileError(file, std::strerror(error));
    }
    ::unlink(temp.c_str());
    fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  }
  if (fd < 0) throw keyFileError(file, std::strerror(errno));
  struct stat info {};
  if (::fstat(fd, &info) == 0 && (info.st_mode & 077) != 0) {
    ::close(fd);
    throw keyFileError(file, "readable by other users; it must be mode 0600");
  }
  std::string key;
  try {
    key = readKey(fd, file);
  } catch (...) {
    ::close(fd);
    throw;
  }
  ::close(fd);
  return SecretBox(std::move(key));
}

std::string SecretBox::seal(std::string_view plaintext) const {
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plaintext.size(), '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(box.data());
  randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                        reinterpret_cast<const unsigned char*>(plaintext.data()), plaintext.size(),
                        nonce, reinterpret_cast<const unsigned char*>(key_.data()));
  // The length macro counts the terminating NUL, which the resize below drops. For 5 plaintext
  // bytes the box is 24 + 16 + 5 = 45 bytes, the buffer 61 and the text 60 characters.
  std::string encoded(sodium_base64_ENCODED_LEN(box.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<unsigned char*>(box.data()),
                    box.size(), sodium_base64_VARIANT_ORIGINAL);
  encoded.resize(std::strlen(encoded.c_str()));
  return std::string(kPrefix) + encoded;
}

std::optional<std::string> SecretBox::open(std::string_view sealed) const {
  if (sealed.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  sealed.remove_prefix(kPrefix.size());
  // Base64 text is longer than the bytes it decodes to, so its own size is enough room.
  std::string box(sealed.size(), '\0');
  size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(box.data()), box.size(), sealed.data(),
                        sealed.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  // Without this check the unsigned subtractions below could wrap to a huge size. Exactly 40 bytes
  // passes: it is the size of a sealed empty string.
  if (length < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  const auto* nonce = reinterpret_cast<const unsigned char*>(box.data());
  const size_t cipher_length = length - crypto_secretbox_NONCEBYTES;
  std::string plain(cipher_length - crypto_secretbox_MACBYTES, '\0');
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 nonce + crypto_secretbox_NONCEBYTES, cipher_length, nonce,
                                 reinterpret_cast<const unsigned char*>(key_.data())) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace lumenary::server
