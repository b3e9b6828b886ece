// The Linux side of the operating-system seams in this folder.
#include <fcntl.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "file_util.h"
#include "os/self_path.h"
#include "os/sockets.h"
#include "os/spawn_descriptors.h"
#include "os/system_opener.h"
#include "os/wake_descriptor.h"

namespace lumenary {

// One eventfd serves as both ends, so both fields hold the same number, or -1 when creation
// failed.
WakeDescriptor::WakeDescriptor()
    : read_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), write_fd_(read_fd_) {}

WakeDescriptor::~WakeDescriptor() {
  // Closing write_fd_ as well would close the same number twice.
  if (read_fd_ >= 0) ::close(read_fd_);
}

void WakeDescriptor::notify() {
  if (write_fd_ < 0) return;
  // An eventfd takes writes of eight bytes and adds them to its counter; any value above zero
  // makes it readable.
  const eventfd_t one = 1;
  (void)::write(write_fd_, &one, sizeof(one));
}

std::variant<std::filesystem::path, std::string> running_executable() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return os_error_text(error.value());
  // The kernel marks a replaced or removed file; the path itself is what counts.
  static constexpr std::string_view kDeleted = " (deleted)";
  // "/opt/app (deleted)" has 18 characters, the suffix 10, so the first 8, "/opt/app", remain.
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return std::filesystem::path(path);
}

std::string system_opener_command() { return "xdg-open"; }

int open_close_on_exec_pipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno; }

// File actions run in the order they were added, so a dup2 from a descriptor above 2 must be added
// before this call. The closing covers 3 and up, and the attribute flags stay untouched.
void keep_only_standard_descriptors(posix_spawn_file_actions_t* actions, short*) {
  posix_spawn_file_actions_addclosefrom_np(actions, STDERR_FILENO + 1);
}

int open_stream_socket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int accept_non_blocking(int listener) {
  return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
}

ssize_t send_without_sigpipe(int fd, const void* data, size_t size) {
  return ::send(fd, data, size, MSG_NOSIGNAL);
}

}  // namespace lumenary
