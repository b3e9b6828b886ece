/*
 * Reads, writes, swaps and deletes the session file, and reads a separate token file. The four
 * session commands pass a lambda to with_session_lock, which takes the lock, runs the lambda and
 * turns an exception into a failure outcome; expected errors come back as outcomes and leave the
 * lock usable. Both writing commands end in write_session_file, which takes no lock itself, so its
 * caller must hold it.
 */
#include "session_store.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

namespace lumenary {

SessionFileLock SESSION_FILE_LOCK;

std::optional<SessionFileLock::Guard> SessionFileLock::acquire() {
  // The guard locks in its constructor, so poisoned_ is read under the mutex.
  Guard guard(*this);
  if (poisoned_) return std::nullopt;  // the guard releases on return
  return guard;
}

std::optional<std::filesystem::path> session_path(const HomeProvider& home) {
  auto directory = home();
  if (!directory) return std::nullopt;
  return *directory / ".lumenary" / "session.json";
}

std::optional<std::string> write_session_file(const HomeProvider& home, const std::string& text) {
  auto path = session_path(home);
  if (!path) return kNoHomeDirectory;
  // A first write may find no ~/.lumenary yet, so the folder is made before the file.
  if (auto failure = make_directories(path->parent_path())) return failure;
  return replace_file_private(*path, text);
}

namespace {

// Runs `body` under the session lock. An exception escaping `body` poisons the
// lock and becomes a failure here, so nothing throws across the bridge.
template <typename Body>
CommandOutcome with_session_lock(const SessionFiles& files, Body&& body) {
  // The outer try also covers acquire; only an exception from `body` itself reaches the inner
  // handler and poisons the lock.
  try {
    auto guard = files.lock->acquire();
    if (!guard) return CommandOutcome::Failure(kLockPoisoned);
    try {
      return body();
    } catch (...) {
      files.lock->mark_poisoned();  // still held: marked before the release
      // Rethrown so that the outer handlers form the outcome after the guard has released the
      // lock.
      throw;
    }
  } catch (const std::exception& error) {
    return CommandOutcome::Failure(error.what());
  } catch (...) {
    return CommandOutcome::Failure("Session command failed");
  }
}

}  // namespace

CommandOutcome read_session(const SessionFiles& files) {
  return with_session_lock(files, [&] {
    auto path = session_path(files.home);
    if (!path) return CommandOutcome::Failure(kNoHomeDirectory);
    auto content = read_text_file(*path);
    if (auto* failure = std::get_if<ReadFailure>(&content)) {
      return CommandOutcome::Failure(failure->message);
    }
    return CommandOutcome::Ok(std::get<std::string>(std::move(content)));
  });
}

CommandOutcome store_session(const SessionFiles& files, const std::string& json) {
  return with_session_lock(files, [&] {
    if (auto failure = write_session_file(files.home, json)) {
      return CommandOutcome::Failure(*failure);
    }
    return CommandOutcome::Ok();
  });
}

// Compare and swap under one hold of the lock: the file is rewritten only if its token still
// equals the expected one. With "A" expected and "B" stored, the result is Ok(false) and the file
// stays as it is.
CommandOutcome replace_session(const SessionFiles& files, const std::string& expected_access_token,
                               const std::string& json) {
  return with_session_lock(files, [&] {
    auto path = session_path(files.home);
    if (!path) return CommandOutcome::Failure(kNoHomeDirectory);
    auto content = read_text_file(*path);
    if (auto* failure = std::get_if<ReadFailure>(&content)) {
      if (failure->error == ENOENT) return CommandOutcome::Ok(false);
      return CommandOutcome::Failure(failure->message);
    }
    nlohmann::json stored;
    try {
      stored = nlohmann::json::parse(std::get<std::string>(content));
    } catch (const nlohmann::json::parse_error& error) {
      // Text that is not JSON is a failure, while valid JSON without a matching token is a
      // mismatch, Ok(false).
      return CommandOutcome::Failure(error.what());
    }
    if (!stored.is_object()) return CommandOutcome::Ok(false);
    auto token = stored.find("accessToken");
    // The type is tested before get_ref, which throws on a non-string; that exception would poison
    // the lock.
    if (token == stored.end() || !token->is_string() ||
        token->get_ref<const std::string&>() != expected_access_token) {
      return CommandOutcome::Ok(false);
    }
    if (auto failure = write_session_file(files.home, json)) {
      return CommandOutcome::Failure(*failure);
    }
    return CommandOutcome::Ok(true);
  });
}

CommandOutcome clear_session(const SessionFiles& files) {
  return with_session_lock(files, [&] {
    auto path = session_path(files.home);
    if (!path) return CommandOutcome::Failure(kNoHomeDirectory);
    // ENOENT counts as success, so clearing an absent session succeeds.
    if (::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return CommandOutcome::Failure(os_error_text(errno));
    }
    return CommandOutcome::Ok();
  });
}

CommandOutcome read_auth_token(const HomeProvider& home) {
  auto directory = home();
  if (!directory) return CommandOutcome::Failure(kNoHomeDirectory);
  const auto first = *directory / ".lumenary" / "auth-token";
  const auto second = *directory / ".tessera" / "auth-token";
  auto content = read_text_file(first);
  if (auto* text = std::get_if<std::string>(&content)) {
    return CommandOutcome::Ok(std::string(trim_white_space(*text)));
  }
  // Any read failure of the first file, not just a missing file, leads here.
  content = read_text_file(second);
  if (auto* text = std::get_if<std::string>(&content)) {
    return CommandOutcome::Ok(std::string(trim_white_space(*text)));
  }
  return CommandOutcome::Failure("Failed to read auth token from " + first.string() + " or " +
                                 second.string() + ": " + std::get<ReadFailure>(content).message);
}

}  // namespace lumenary
