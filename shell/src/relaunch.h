// Where the running executable is installed and how the app starts itself
// again after an update.
//
// Install layout: ~/.local/lib/lumenary/<version>/lumenary-desktop with a
// `current` symbolic link beside the version folders that the updater
// switches. A relaunch starts `<root>/current/lumenary-desktop`, so it runs the
// newly installed version even though this process's own file was replaced or
// removed; outside that layout it starts the path this executable was started
// from (never /proc/self/exe, which names a deleted file after a replace).
//
// The new process is told (LUMENARY_RELAUNCH_AFTER) to wait until this one has
// ended before it starts its window, so it does not hand itself over to the
// old instance as a second launch would.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace lumenary {

inline constexpr const char* kRelaunchAfterVariable = "LUMENARY_RELAUNCH_AFTER";

// The running executable's path, or the failure text.
std::variant<std::filesystem::path, std::string> running_executable();

// The path to start on relaunch (see the layout above).
std::filesystem::path relaunch_path(const std::filesystem::path& executable);

// Starts `program` with `arguments` (argv[1…]) as the next instance; returns
// the failure text when it could not be started. Success means the new
// process exists and runs `program`.
std::optional<std::string> start_relaunched(const std::filesystem::path& program,
                                            const std::vector<std::string>& arguments);

// Called first thing at start: when this process is a relaunch, waits (up to
// `limit`) until the previous instance has ended. Clears the variable.
void wait_for_previous_instance(std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace lumenary
