#include "url_opener.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "file_io.h"
#include "url_scope.h"

extern char** environ;

namespace lumenary {

std::string url_opener_command() {
  const char* override_command = std::getenv(kUrlOpenerVariable);
  return override_command != nullptr && *override_command != '\0' ? override_command : "xdg-open";
}

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return "No command to start";
  std::vector<char*> pointers;
  for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t child = 0;
  const int error = posix_spawnp(&child, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0) return os_error_text(error);
  std::thread([child] {
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::nullopt;
}

std::optional<std::string> open_url(std::string_view url) {
  if (!opener_url_allowed(url)) return "Not allowed to open URL " + std::string(url);
  return spawn_detached({url_opener_command(), std::string(url)});
}

std::optional<std::string> reveal_item(std::string_view path) {
  const std::filesystem::path item(path);
  if (!item.is_absolute()) return "Not allowed to reveal a relative path " + std::string(path);
  std::error_code error;
  if (!std::filesystem::exists(item, error)) return os_error_text(error ? error.value() : ENOENT);
  const bool is_directory = std::filesystem::is_directory(item, error);
  const std::filesystem::path folder = is_directory ? item : item.parent_path();
  return spawn_detached({url_opener_command(), folder.string()});
}

}  // namespace lumenary
