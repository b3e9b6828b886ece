/*
 * Finds the running program's path, starts its successor and, inside that successor, holds
 * start-up until the old process is gone. The two halves meet in one environment variable:
 * start_relaunched puts its own process id there for the child, and wait_for_previous_instance
 * reads it back as the parent id to wait for.
 */
#include "relaunch.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "child_process.h"
#include "file_util.h"
#include "install_layout.h"

namespace lumenary {

std::variant<std::filesystem::path, std::string> running_executable() {
  std::error_code error;
  std::string path = std::filesystem::read_symlink("/proc/self/exe", error).string();
  if (error) return os_error_text(error.value());
  // Linux appends this to the link text once the running file is unlinked, so "/x/app (deleted)"
  // becomes "/x/app" again.
  static constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() &&
      path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    path.resize(path.size() - kDeleted.size());
  }
  return std::filesystem::path(path);
}

std::filesystem::path relaunch_path(const std::filesystem::path& executable) {
  return path_through_current(executable);
}

std::optional<std::string> start_relaunched(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments) {
  if (::access(program.c_str(), X_OK) != 0) return program.string() + ": " + os_error_text(errno);
  ChildSpec spec;
  spec.argv.push_back(program.string());
  spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
  spec.environment_overrides.push_back(std::string(kRelaunchAfterVariable) + "=" +
                                       std::to_string(::getpid()));
  const SpawnedChild child = spawn_child(spec);
  if (!child.started()) return program.string() + ": " + os_error_text(child.error);
  reap_in_background(child.pid);
  return std::nullopt;
}

void wait_for_previous_instance(std::chrono::milliseconds limit) {
  const char* value = std::getenv(kRelaunchAfterVariable);
  if (value == nullptr) return;
  // Copied before unsetenv, which may invalidate the pointer from getenv.
  const std::string text(value);
  ::unsetenv(kRelaunchAfterVariable);
  pid_t previous = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), previous);
  // Text that is no number means no wait; 0 and negative ids would make kill address process
  // groups, and 1 is init.
  if (error != std::errc() || previous <= 1) return;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The previous instance is our parent: it is gone once we are re-parented
  // (its own parent may not have reaped it yet, so kill(0) alone is not enough).
  while (std::chrono::steady_clock::now() < deadline) {
    // If the old process ended before this call, the first test already returns.
    if (::getppid() != previous || (::kill(previous, 0) != 0 && errno == ESRCH)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace lumenary
