// The table of the ten shell commands, bound to their handlers.
#pragma once

#include <filesystem>
#include <vector>

#include "command_dispatcher.h"
#include "stop_signal.h"

namespace lumenary {

struct ShellEnvironment {
  // Directory of the running executable; the sidecar is looked up there only
  // (empty when it could not be determined).
  std::filesystem::path executable_dir;
  // Raised when the application ends: ends the sign-in wait and a running sidecar.
  const StopSignal* stop = nullptr;
};

std::vector<CommandSpec> shell_command_table(const ShellEnvironment& environment);

}  // namespace lumenary
