// `lumenary service install|uninstall|status`: the local API as a systemd user
// service, so the desktop app finds its API at login without `make run`.
// Plain functions over an injected environment; systemctl is run with an
// argument vector, never through a shell.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace lumenary::server {

struct ServiceEnvironment {
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path executable;   // the `lumenary` the unit starts
  std::string systemctl = "systemctl";
};

struct ServiceResult {
  int exit_code = 0;
  std::string output;
};

// The environment of this process: the unit runs the installed binary through
// the install's `current` link when there is one, so updates apply to it.
ServiceEnvironment serviceEnvironmentFromProcess(const std::filesystem::path& own_executable);

std::string serviceUnitText(const std::filesystem::path& executable);
ServiceResult runServiceCommand(const std::vector<std::string>& args,
                                const ServiceEnvironment& environment);

}  // namespace lumenary::server
