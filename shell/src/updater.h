// The shell's self-update: asks the update origin whether a newer version
// exists, downloads its package into the user's cache directory, verifies the
// package's signature before anything else happens to it, and installs it
// beside the running version in the per-user layout:
//
//   <root>/<version>/{lumenary-desktop,lumenary-watch,lumenary}
//   <root>/current -> <version>
//
// The package is a .tar.gz holding the three executables at its top level.
// Installing unpacks into a temporary folder under <root>, checks that the
// three files are there, renames the folder to <root>/<version> and then
// replaces `current` with a new symbolic link by rename. Every step before the
// last rename leaves `current` on the running version, and the rename itself
// is atomic, so an install stopped at any point leaves one complete version.
// The previous version is kept until the new one has started successfully
// (`prune_after_successful_start`), so it stays on disk while the new one is
// unproven.
//
// Blocking calls: run them on a worker thread, never on the window's loop.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "http_client.h"
#include "stop_signal.h"
#include "update_manifest.h"

namespace lumenary {

inline constexpr const char* kUpdateExecutables[] = {"lumenary-desktop", "lumenary-watch",
                                                     "lumenary"};

struct UpdaterConfig {
  std::string origin;              // "https://…" (no trailing "/latest.json")
  std::string public_key_setting;  // Base64 of a minisign public key file
  std::string current_version;
  bool allow_loopback_http = false;  // test mode: http://127.0.0.1:PORT
  std::filesystem::path cache_directory;
  // The folder holding the version folders and `current`; empty when the
  // running copy is not installed in that layout (it cannot update itself).
  std::filesystem::path install_root;
  // The name of the version folder the running executable is in (with
  // install_root).
  std::string running_folder;
};

// The build settings, with the test-mode overrides LUMENARY_TEST_UPDATE_ORIGIN
// and LUMENARY_TEST_UPDATE_PUBLIC_KEY when LUMENARY_TEST_MODE=1, the cache
// folder under XDG_CACHE_HOME (or ~/.cache) and the install root of the
// running executable.
UpdaterConfig updater_config_from_environment();

// The install root of an executable at <root>/<version>/<name> (or reached
// through <root>/current/<name>); empty outside that layout.
std::filesystem::path install_root_of(const std::filesystem::path& executable);

struct UpdateEvent {
  enum class Kind { kStarted, kProgress, kFinished };
  Kind kind = Kind::kStarted;
  std::optional<uint64_t> content_length;  // kStarted, when the server said
  uint64_t chunk_length = 0;               // kProgress
};
using UpdateEventSink = std::function<void(const UpdateEvent&)>;

struct UpdateFailure {
  std::string message;
};

// Stops an install after the given step, as a killed process would (tests).
enum class InstallStep { kUnpacked = 1, kChecked, kMoved, kLinkCreated, kSwitched, kPruned };
using InstallStepHook = std::function<bool(InstallStep)>;  // false: stop here

// True when `directory` holds the three executables as regular executable files.
bool version_directory_complete(const std::filesystem::path& directory);

// Unpacks a verified package into <root>/<version> and switches `current`.
std::optional<UpdateFailure> install_package(const std::filesystem::path& package,
                                             const std::filesystem::path& root,
                                             const std::string& version,
                                             const StopSignal* stop = nullptr,
                                             const InstallStepHook& hook = nullptr);

// Called once the version behind `current` has started successfully: removes
// the other version folders under `root` (the previous version was kept until
// now) and leftovers of stopped installs. Does nothing unless `running_folder`
// is the folder `current` names (an older copy started by its own path keeps
// everything). Files that are not version folders stay. Returns what it removed.
std::vector<std::filesystem::path> prune_after_successful_start(const std::filesystem::path& root,
                                                                const std::string& running_folder);

class Updater {
 public:
  Updater(HttpClient& http, UpdaterConfig config);

  // The newer version on offer, nothing when the running one is current.
  std::variant<std::optional<UpdateOffer>, UpdateFailure> check(const StopSignal* stop = nullptr);

  // Downloads, verifies and installs `offer`. Events arrive on this thread.
  std::optional<UpdateFailure> download_and_install(const UpdateOffer& offer,
                                                    const UpdateEventSink& on_event,
                                                    const StopSignal* stop = nullptr,
                                                    const InstallStepHook& hook = nullptr);

  // See prune_after_successful_start; nothing outside the per-user layout.
  void prune_after_successful_start() const;

  const UpdaterConfig& config() const { return config_; }

 private:
  HttpClient& http_;
  UpdaterConfig config_;
};

}  // namespace lumenary
