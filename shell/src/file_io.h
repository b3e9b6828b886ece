// Small POSIX file helpers shared by the per-user file commands (session file,
// token files, daemon credential file). Failures are returned as the operating
// system's error text; nothing throws. Safe to call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace lumenary {

// The user's home directory, or nothing when it cannot be determined.
using HomeProvider = std::function<std::optional<std::filesystem::path>()>;

// $HOME when set and non-empty, else the password database entry of the user.
std::optional<std::filesystem::path> system_home_directory();

// Text of `errno` value `error`, e.g. "No such file or directory (os error 2)".
std::string os_error_text(int error);

struct ReadFailure {
  int error = 0;  // errno, or 0 for invalid UTF-8
  std::string message;
};

// Reads the whole file as bytes.
std::variant<std::string, ReadFailure> read_file_bytes(const std::filesystem::path& path);

// Reads the whole file and requires valid UTF-8.
std::variant<std::string, ReadFailure> read_text_file(const std::filesystem::path& path);

// Creates `directory` and its missing ancestors; returns the failure text.
std::optional<std::string> make_directories(const std::filesystem::path& directory);

// Replaces `path` with `content` atomically: a temporary file in the same
// directory is created with mode 0600 from the first byte, written, flushed to
// disk and renamed over the target. A crash leaves either the old or the new
// file, never a partial one. Returns the failure text.
std::optional<std::string> replace_file_private(const std::filesystem::path& path,
                                                std::string_view content);

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Removes white space at both ends.
std::string_view trim_white_space(std::string_view text);

}  // namespace lumenary
