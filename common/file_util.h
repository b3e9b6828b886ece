// File helpers shared by the shell and the ingest daemon sidecar: whole-file
// reads, atomic replacement with exact permission bits from the first byte, and
// the clean-up of temporaries a killed writer left behind. Failures are
// returned as the operating system's error text; nothing throws. Safe to call
// from any thread.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumenary {

// Text of `errno` value `error`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error);

struct ReadFailure {
  int error = 0;  // errno, or 0 for invalid content
  std::string message;
};

// Reads the whole file as bytes.
std::variant<std::string, ReadFailure> read_file_bytes(const std::filesystem::path& path);

// Replaces `path` with `content` atomically: a temporary file in the same
// directory (".{name}.tmp-{pid}-{n}") is created with `mode` from the first
// byte, written, flushed to disk and renamed over the target. A crash leaves
// the old or the new file, never a partial one, plus at worst a temporary that
// `remove_stale_temporaries` cleans up. Returns the failure text.
std::optional<std::string> replace_file_atomically(const std::filesystem::path& path,
                                                   std::string_view content, mode_t mode);

// Removes the temporaries of `replace_file_atomically` in `directory` whose
// writer process no longer exists. Returns how many were removed.
int remove_stale_temporaries(const std::filesystem::path& directory);

// The writer's process id when `file_name` names such a temporary.
std::optional<pid_t> temporary_writer(std::string_view file_name);

// Removes white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace lumenary
