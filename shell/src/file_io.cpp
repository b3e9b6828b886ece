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
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    return std::filesystem::path(home);
  }
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* result = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 &&
      result != nullptr && result->pw_dir != nullptr && *result->pw_dir != '\0') {
    return std::filesystem::path(result->pw_dir);
  }
  return std::nullopt;
}

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

std::variant<std::string, ReadFailure> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ReadFailure{errno, os_error_text(errno)};
  std::string content;
  char buffer[65536];
  for (;;) {
    ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count < 0) {
      if (errno == EINTR) continue;
      int error = errno;
      ::close(fd);
      return ReadFailure{error, os_error_text(error)};
    }
    if (count == 0) break;
    content.append(buffer, static_cast<size_t>(count));
  }
  ::close(fd);
  return content;
}

std::variant<std::string, ReadFailure> read_text_file(const std::filesystem::path& path) {
  auto result = read_file_bytes(path);
  if (auto* text = std::get_if<std::string>(&result); text != nullptr && !is_valid_utf8(*text)) {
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

bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t count = ::write(fd, content.data(), content.size());
    if (count < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<size_t>(count));
  }
  return true;
}

}  // namespace

std::optional<std::string> replace_file_private(const std::filesystem::path& path,
                                                std::string_view content) {
  static std::atomic<unsigned> sequence{0};
  const std::filesystem::path directory = path.parent_path();
  const std::string temporary =
      (directory / ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" +
                    std::to_string(sequence.fetch_add(1))))
          .string();
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return os_error_text(errno);
  auto fail = [&](int error) -> std::optional<std::string> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return os_error_text(error);
  };
  // The umask can only narrow 0600; fchmod makes the result exact.
  ::fchmod(fd, 0600);
  if (!write_all(fd, content)) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return os_error_text(error);
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    int error = errno;
    ::unlink(temporary.c_str());
    return os_error_text(error);
  }
  // Make the rename itself durable; a failure here does not undo the write.
  int directory_fd =
      ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    ::fsync(directory_fd);
    ::close(directory_fd);
  }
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
    index += step.consumed;
  }
  return out;
}

std::string_view trim_white_space(std::string_view text) {
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace lumenary
