// The table of the ten shell commands, bound to their handlers.
#pragma once

#include <filesystem>
#include <vector>

#include "command_dispatcher.h"

namespace lumenary {

struct ShellEnvironment {
  // Directory of the running executable; the sidecar is looked up there.
  std::filesystem::path executable_dir;
};

std::vector<CommandSpec> shell_command_table(const ShellEnvironment& environment);

}  // namespace lumenary
