// The system URL opener: starts the opener command (xdg-open on Linux, or the
// command named by the environment variable LUMENARY_URL_OPENER, which tests
// use) with an argument vector, never through a shell, with descriptors 0, 1
// and 2 only. The child is not waited for by the caller; a reaper thread
// collects it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumenary {

inline constexpr const char* kUrlOpenerVariable = "LUMENARY_URL_OPENER";

// The opener command: $LUMENARY_URL_OPENER when set and non-empty, else "xdg-open".
std::string url_opener_command();

// Starts argv[0] (looked up in PATH) with `argv` and does not wait for it.
// Returns the failure text when the process cannot be started.
std::optional<std::string> spawn_detached(const std::vector<std::string>& argv);

// Opens `url` in the system browser when the URL opener scope allows it.
std::optional<std::string> open_url(std::string_view url);

// Shows the folder holding `path` in the file browser. `path` must be absolute.
std::optional<std::string> reveal_item(std::string_view path);

}  // namespace lumenary
