#include "shell_commands.h"

namespace lumenary {

namespace {

CommandHandler not_available(std::string name) {
  return [name](const CommandArguments&) {
    return CommandOutcome::Failure(name + " is not available yet");
  };
}

}  // namespace

std::vector<CommandSpec> shell_command_table(const ShellEnvironment& environment) {
  (void)environment;
  return {
      {"read_session", {}, not_available("read_session")},
      {"store_session", {"json"}, not_available("store_session")},
      {"replace_session", {"expectedAccessToken", "json"}, not_available("replace_session")},
      {"clear_session", {}, not_available("clear_session")},
      {"read_auth_token", {}, not_available("read_auth_token")},
      {"oauth_capture_code", {"authorizeUrl"}, not_available("oauth_capture_code")},
      {"watch_daemon_status", {}, not_available("watch_daemon_status")},
      {"install_watch_daemon", {"memoryUrl"}, not_available("install_watch_daemon")},
      {"uninstall_watch_daemon", {}, not_available("uninstall_watch_daemon")},
      {"store_daemon_credential", {"token"}, not_available("store_daemon_credential")},
  };
}

}  // namespace lumenary
