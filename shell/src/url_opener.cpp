/*
 * Hands URLs and folders to an external opener process. Both public actions check their input
 * first and then go through the same detached start, which returns error text on failure and
 * nothing on success.
 */
#include "url_opener.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "child_process.h"
#include "file_io.h"
#include "url_scope.h"

namespace lumenary {

std::string url_opener_command() {
  const char* override_command = std::getenv(kUrlOpenerVariable);
  return override_command != nullptr && *override_command != '\0' ? override_command : "xdg-open";
}

std::optional<std::string> spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return "No command to start";
  ChildSpec spec;
  spec.argv = argv;
  spec.search_path = true;
  const SpawnedChild child = spawn_child(spec);
  // Only a failure to start is reported here; how the opener itself ends is not seen by the
  // caller.
  if (!child.started()) return os_error_text(child.error);
  reap_in_background(child.pid);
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
  // A missing item sets no error code, so ENOENT supplies the text for it.
  if (!std::filesystem::exists(item, error)) return os_error_text(error ? error.value() : ENOENT);
  const bool is_directory = std::filesystem::is_directory(item, error);
  // A file gives its parent, so "/home/u/a.pdf" opens "/home/u", while a directory is opened
  // itself.
  const std::filesystem::path folder = is_directory ? item : item.parent_path();
  return spawn_detached({url_opener_command(), folder.string()});
}

}  // namespace lumenary
