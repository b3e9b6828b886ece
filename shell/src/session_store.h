// Session file store: the five session and token commands over
// ~/.lumenary/session.json and the two token files.
//
// Every session command holds SESSION_FILE_LOCK from before the path is
// resolved until its result is formed; `read_auth_token` takes no lock. The lock
// is process-wide only; two running shells are not coordinated (last writer
// wins). The session text is opaque except for the "accessToken" member that
// `replace_session` compares byte for byte. Writes are atomic and the file is
// mode 0600 from its first byte.
#pragma once

#include <exception>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "command_dispatcher.h"
#include "file_io.h"

namespace lumenary {

// A mutex that remembers a holder that left abnormally (by an exception). Once
// poisoned, every later acquisition fails with "Session file lock was poisoned".
class SessionFileLock {
 public:
  class Guard {
   public:
    explicit Guard(SessionFileLock& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    ~Guard() {
      if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    Guard(Guard&&) = default;

   private:
    SessionFileLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The guard, or nothing when the lock is poisoned (the lock is then already
  // released again).
  std::optional<Guard> acquire();
  void mark_poisoned() { poisoned_ = true; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

inline constexpr const char* kLockPoisoned = "Session file lock was poisoned";
inline constexpr const char* kNoHomeDirectory = "Could not find home directory";

// The process-wide lock of the session commands.
extern SessionFileLock SESSION_FILE_LOCK;

// Where the store looks for files; tests give their own home and lock.
struct SessionFiles {
  HomeProvider home = system_home_directory;
  SessionFileLock* lock = &SESSION_FILE_LOCK;
};

CommandOutcome read_session(const SessionFiles& files);
CommandOutcome store_session(const SessionFiles& files, const std::string& json);
CommandOutcome replace_session(const SessionFiles& files, const std::string& expected_access_token,
                               const std::string& json);
CommandOutcome clear_session(const SessionFiles& files);
CommandOutcome read_auth_token(const HomeProvider& home);

// ~/.lumenary/session.json, or the home failure.
std::optional<std::filesystem::path> session_path(const HomeProvider& home);

// Writes the session text; returns the failure text.
std::optional<std::string> write_session_file(const HomeProvider& home, const std::string& text);

}  // namespace lumenary
