// Ingest daemon control: runs the `lumenary-watch` sidecar found next to the
// shell's executable, and writes the daemon's token into ~/.lumenary/.env.
//
// The sidecar is looked up only in the directory of the running executable.
// It runs with an argument vector (no shell), an empty standard input,
// descriptors 0, 1, 2 only and the shell's environment and working directory;
// the call blocks until it ends (there is no time-out), so it belongs on the
// serial command worker. When the application ends, the stop signal ends a
// running sidecar (SIGTERM, then SIGKILL after a grace period).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "command_dispatcher.h"
#include "file_io.h"
#include "stop_signal.h"

namespace lumenary {

// The sidecar names, searched in this order.
inline constexpr const char* kSidecarNames[] = {
    "lumenary-watch", "lumenary-watch-aarch64-apple-darwin", "lumenary-watch-x86_64-apple-darwin",
    "lumenary-watch-universal-apple-darwin"};

// The first sidecar name present in `directory` (symbolic links followed).
std::optional<std::filesystem::path> find_sidecar(const std::filesystem::path& directory);

// Runs the sidecar with the two arguments; sets LUMENARY_MEMORY_URL when a
// memory URL is given (also when it is empty). Success is its standard output
// as given; failure is its trimmed standard output followed by its standard
// error, or the reason it could not run. A raised `stop` ends the sidecar and
// fails with kSidecarStopped.
CommandOutcome run_sidecar(const std::filesystem::path& executable_dir, const std::string& first,
                           const std::string& second,
                           const std::optional<std::string>& memory_url = std::nullopt,
                           const StopSignal* stop = nullptr);

inline constexpr const char* kSidecarStopped =
    "failed to run watcher sidecar: stopped because Lumenary is closing";

// The credential text after replacing every LUMENARY_TOKEN= line with one new
// line at the end; other lines are kept, CR LF becomes LF.
std::string credential_file_text(const std::string& existing, const std::string& token);

CommandOutcome store_daemon_credential(const HomeProvider& home, const std::string& token);

}  // namespace lumenary
