/*
 * Reads whole files, replaces files through a temporary and a rename, and clears temporaries left
 * by dead processes. `replace_file_atomically` puts its process id into the temporary's name;
 * `temporary_writer` parses that name back, and `remove_stale_temporaries` uses the id to tell
 * whether the writer still runs. The naming pattern is thus shared by writer and parser and must
 * change in both together.
 */
#include "file_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>

namespace lumenary {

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
      // Saved first, because close may overwrite errno.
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

namespace {

constexpr std::string_view kTemporaryMarker = ".tmp-";

// A write may take only part of the data: if 4 of 10 bytes go out, the view shrinks to the other 6
// and the loop goes on. On false, errno holds the cause.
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

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> replace_file_atomically(const std::filesystem::path& path,
                                                   std::string_view content, mode_t mode) {
  // Keeps names apart when several threads of this process write at once; the pid separates
  // processes.
  static std::atomic<unsigned> sequence{0};
  const std::filesystem::path directory = path.parent_path();
  // Built in the target's own directory, since rename cannot cross file systems. For /d/a.txt, pid
  // 12 and the first call this is /d/.a.txt.tmp-12-0.
  const std::string temporary =
      (directory / ("." + path.filename().string() + std::string(kTemporaryMarker) +
                    std::to_string(::getpid()) + "-" + std::to_string(sequence.fetch_add(1))))
          .string();
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return os_error_text(errno);
  // The errno value arrives as an argument, so the clean-up calls cannot change it.
  auto fail = [&](int error) -> std::optional<std::string> {
    ::close(fd);
    ::unlink(temporary.c_str());
    return os_error_text(error);
  };
  // The umask can only narrow the mode; fchmod makes the result exact.
  ::fchmod(fd, mode);
  if (!write_all(fd, content)) return fail(errno);
  // The data must reach the disk before the rename, or a crash could leave the new name on
  // incomplete content.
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

std::optional<pid_t> temporary_writer(std::string_view file_name) {
  // ".{name}.tmp-{pid}-{n}"
  if (file_name.size() < 2 || file_name.front() != '.') return std::nullopt;
  // Searched from the end because the target's own name may contain the marker. In .a.tmp-12-0 it
  // sits at 2, leaving 12-0 and so pid 12; a position below 2 would mean an empty target name.
  const size_t marker = file_name.rfind(kTemporaryMarker);
  if (marker == std::string_view::npos || marker < 2) return std::nullopt;
  const std::string_view rest = file_name.substr(marker + kTemporaryMarker.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash);
  if (!all_digits(pid_text) || !all_digits(rest.substr(dash + 1))) return std::nullopt;
  pid_t pid = 0;
  auto [end, error] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  // A number too large for pid_t fails here. Zero is refused too, as kill would take it for our
  // own process group.
  if (error != std::errc() || pid <= 0) return std::nullopt;
  return pid;
}

int remove_stale_temporaries(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::directory_iterator entries(directory, error);
  if (error) return 0;
  int removed = 0;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    const auto writer = temporary_writer(name);
    if (!writer) continue;
    // symlink_status does not follow links, so only a regular file of that name goes on to
    // removal.
    if (entry.symlink_status(error).type() != std::filesystem::file_type::regular) continue;
    // A live writer may be about to rename it; another process's file with a
    // recycled pid waits for the next start.
    if (::kill(*writer, 0) == 0 || errno == EPERM) continue;
    if (::unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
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
