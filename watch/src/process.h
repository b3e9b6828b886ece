// Runs a helper command (systemctl) with an argument vector, no shell, and
// collects its output; or starts the agent detached in its own session. Both
// go through common/child_process.h, so children get descriptors 0, 1, 2 only.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace lumenary::watch {

struct ProcessResult {
  bool started = false;  // false: the command could not be run at all
  int exit_code = -1;    // -1 when ended by a signal
  std::string output;    // standard output and standard error, in arrival order
  std::string error;     // why it could not be started
};

// argv[0] is looked up in PATH.
ProcessResult run_process(const std::vector<std::string>& argv);

// Starts argv detached (own session, no terminal, output appended to
// `log_path`); returns the failure text.
std::optional<std::string> start_detached(const std::vector<std::string>& argv,
                                          const std::string& log_path);

}  // namespace lumenary::watch
