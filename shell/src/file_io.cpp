/*
 * Finds the home directory, creates folders, and checks or repairs UTF-8 text. Validation and
 * lossy decoding share one stepping function, so they agree on what a valid character is: the
 * first stops at an invalid sequence, the second replaces it and goes on.
 */
#include "file_io.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace lumenary {

std::optional<std::filesystem::path> system_home_directory() {
  // An empty HOME counts as unset and falls through to the user database.
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when it has no limit to suggest, hence the fixed size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  // A user without an entry gives return code 0 and a null result, so both are tested. The strings
  // live in the buffer, and the path copies them before it goes.
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::variant<std::string, ReadFailure> read_text_file(const std::filesystem::path& path) {
  auto result = read_file_bytes(path);
  if (auto* text = std::get_if<std::string>(&result); text != nullptr && !is_valid_utf8(*text)) {
    // Code 0 marks a failure that did not come from the system. Read failures pass through
    // unchanged.
    return ReadFailure{0, "stream did not contain valid UTF-8"};
  }
  return result;
}

std::optional<std::string> make_directories(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return os_error_text(error.value());
  return std::nullopt;
}

namespace {

// One step of a UTF-8 walk: how many bytes the sequence at `index` takes, and
// whether they form a valid character. An invalid sequence reports its maximal
// subpart (at least one byte), which decoders replace with one U+FFFD.
struct Utf8Step {
  size_t consumed;
  bool valid;
};

// The index must lie inside the text. Narrowed limits for the second byte exclude overlong forms
// (E0, F0), surrogates (ED) and values above U+10FFFF (F4).
Utf8Step utf8_step(std::string_view bytes, size_t index) {
  const auto lead = static_cast<unsigned char>(bytes[index]);
  if (lead < 0x80) return {1, true};
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  for (size_t k = 1; k < length; ++k) {
    if (index + k >= bytes.size()) return {k, false};
    const auto next = static_cast<unsigned char>(bytes[index + k]);
    const unsigned char lo = k == 1 ? low : 0x80;
    const unsigned char hi = k == 1 ? high : 0xBF;
    // The offending byte is not consumed, as it may start a character: E2 82 41 reports two bytes,
    // then 41 is read as "A".
    if (next < lo || next > hi) return {k, false};
  }
  return {length, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t index = 0; index < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, index);
    if (!step.valid) return false;
    index += step.consumed;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  for (size_t index = 0; index < bytes.size();) {
    const Utf8Step step = utf8_step(bytes, index);
    if (step.valid) {
      out.append(bytes.substr(index, step.consumed));
    } else {
      out.append(kReplacement);
    }
    // At least one byte is consumed each time, so the loop ends even on pure garbage.
    index += step.consumed;
  }
  return out;
}

}  // namespace lumenary
