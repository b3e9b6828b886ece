#include "daemon_control.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace lumenary {

std::optional<std::filesystem::path> find_sidecar(const std::filesystem::path& directory) {
  for (const char* name : kSidecarNames) {
    std::error_code error;
    const auto candidate = directory / name;
    if (std::filesystem::exists(candidate, error)) return candidate;
  }
  return std::nullopt;
}

namespace {

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
};

// Collects both outputs until the child closes them.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  pollfd entries[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(entries, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    for (int i = 0; i < 2; ++i) {
      if (entries[i].fd < 0 || entries[i].revents == 0) continue;
      ssize_t count = ::read(entries[i].fd, buffer, sizeof(buffer));
      if (count < 0 && errno == EINTR) continue;
      if (count <= 0) {
        entries[i].fd = -1;
        --open_count;
      } else {
        sinks[i]->append(buffer, static_cast<size_t>(count));
      }
    }
  }
}

}  // namespace

CommandOutcome run_sidecar(const std::filesystem::path& executable_dir, const std::string& first,
                           const std::string& second,
                           const std::optional<std::string>& memory_url) {
  if (executable_dir.empty()) return CommandOutcome::Failure("executable has no parent directory");
  auto sidecar = find_sidecar(executable_dir);
  if (!sidecar) {
    return CommandOutcome::Failure("watcher sidecar not found next to " + executable_dir.string());
  }
  auto run_failure = [](int error) {
    return CommandOutcome::Failure("failed to run watcher sidecar: " + os_error_text(error));
  };

  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (memory_url && std::strncmp(*entry, "LUMENARY_MEMORY_URL=", 20) == 0) continue;
    environment.emplace_back(*entry);
  }
  if (memory_url) environment.push_back("LUMENARY_MEMORY_URL=" + *memory_url);
  std::vector<char*> environment_pointers;
  for (auto& entry : environment) environment_pointers.push_back(entry.data());
  environment_pointers.push_back(nullptr);
  std::string program = sidecar->string();
  std::vector<char*> argv = {program.data(), const_cast<char*>(first.c_str()),
                             const_cast<char*>(second.c_str()), nullptr};

  Pipe out, err;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run_failure(errno);
  out.read = fds[0], out.write = fds[1];
  if (::pipe2(fds, O_CLOEXEC) != 0) return run_failure(errno);
  err.read = fds[0], err.write = fds[1];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write, STDERR_FILENO);
  pid_t child = 0;
  const int spawn_error = ::posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(),
                                        environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawn_error != 0) return run_failure(spawn_error);
  ::close(out.write), out.write = -1;
  ::close(err.write), err.write = -1;

  std::string stdout_bytes, stderr_bytes;
  drain(out.read, err.read, stdout_bytes, stderr_bytes);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return run_failure(errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
    return CommandOutcome::Ok(decode_utf8_lossy(stdout_bytes));
  }
  const std::string combined = decode_utf8_lossy(stdout_bytes) + decode_utf8_lossy(stderr_bytes);
  return CommandOutcome::Failure(std::string(trim_white_space(combined)));
}

std::string credential_file_text(const std::string& existing, const std::string& token) {
  static constexpr std::string_view kKey = "LUMENARY_TOKEN=";
  std::string result;
  size_t start = 0;
  while (start < existing.size()) {
    size_t end = existing.find('\n', start);
    if (end == std::string::npos) end = existing.size();
    std::string_view line(existing.data() + start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string_view left_trimmed = line;
    while (!left_trimmed.empty() && (left_trimmed.front() == ' ' || left_trimmed.front() == '\t' ||
                                     left_trimmed.front() == '\r' || left_trimmed.front() == '\f' ||
                                     left_trimmed.front() == '\v')) {
      left_trimmed.remove_prefix(1);
    }
    if (left_trimmed.substr(0, kKey.size()) != kKey) {
      result.append(line);
      result.push_back('\n');
    }
    start = end + 1;
  }
  result.append(kKey);
  result.append(token);
  result.push_back('\n');
  return result;
}

CommandOutcome store_daemon_credential(const HomeProvider& home, const std::string& token) {
  // A line break in the token would smuggle extra lines into the file.
  if (token.find_first_of("\r\n") != std::string::npos) {
    return CommandOutcome::Failure("The daemon token must not contain line breaks");
  }
  auto directory = home();
  if (!directory) return CommandOutcome::Failure("Could not find home directory");
  const auto folder = *directory / ".lumenary";
  if (auto failure = make_directories(folder)) return CommandOutcome::Failure(*failure);
  const auto path = folder / ".env";
  auto existing = read_text_file(path);
  const std::string old_text =
      std::holds_alternative<std::string>(existing) ? std::get<std::string>(existing) : "";
  if (auto failure = replace_file_private(path, credential_file_text(old_text, token))) {
    return CommandOutcome::Failure(*failure);
  }
  return CommandOutcome::Ok();
}

}  // namespace lumenary
