// File helpers of the per-user file commands (session file, token files, daemon
// credential file), on top of the shared ones in common/file_util.h. Failures
// are returned as the operating system's error text; nothing throws. Safe to
// call from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "file_util.h"

namespace lumenary {

// The user's home directory, or nothing when it cannot be determined.
using HomeProvider = std::function<std::optional<std::filesystem::path>()>;

// $HOME when set and non-empty, else the password database entry of the user.
std::optional<std::filesystem::path> system_home_directory();

// Reads the whole file and requires valid UTF-8.
std::variant<std::string, ReadFailure> read_text_file(const std::filesystem::path& path);

// Creates `directory` and its missing ancestors; returns the failure text.
std::optional<std::string> make_directories(const std::filesystem::path& directory);

// Replaces `path` atomically with a file of mode 0600 from its first byte
// (see replace_file_atomically). Returns the failure text.
inline std::optional<std::string> replace_file_private(const std::filesystem::path& path,
                                                       std::string_view content) {
  return replace_file_atomically(path, content, 0600);
}

bool is_valid_utf8(std::string_view bytes);

// Decodes UTF-8, replacing each invalid sequence with U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace lumenary
