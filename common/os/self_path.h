// Where the running executable is. After an update replaced the file this
// process was started from, the answer is still the path it was started from
// (the system's own record may name the replaced file as deleted).
#pragma once

#include <filesystem>
#include <string>
#include <variant>

namespace lumenary {

// The running executable's absolute path, or the failure text.
std::variant<std::filesystem::path, std::string> running_executable();

}  // namespace lumenary
