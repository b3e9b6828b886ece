#include "shell_commands.h"

#include "oauth_listener.h"
#include "session_store.h"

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
  const SessionFiles session_files{};
  return {
      {"read_session", {}, [=](const CommandArguments&) { return read_session(session_files); }},
      {"store_session",
       {"json"},
       [=](const CommandArguments& args) { return store_session(session_files, args.at("json")); }},
      {"replace_session",
       {"expectedAccessToken", "json"},
       [=](const CommandArguments& args) {
         return replace_session(session_files, args.at("expectedAccessToken"), args.at("json"));
       }},
      {"clear_session", {}, [=](const CommandArguments&) { return clear_session(session_files); }},
      {"read_auth_token",
       {},
       [](const CommandArguments&) { return read_auth_token(system_home_directory); }},
      {"oauth_capture_code",
       {"authorizeUrl"},
       [](const CommandArguments& args) { return oauth_capture_code(args.at("authorizeUrl")); }},
      {"watch_daemon_status", {}, not_available("watch_daemon_status")},
      {"install_watch_daemon", {"memoryUrl"}, not_available("install_watch_daemon")},
      {"uninstall_watch_daemon", {}, not_available("uninstall_watch_daemon")},
      {"store_daemon_credential", {"token"}, not_available("store_daemon_credential")},
  };
}

}  // namespace lumenary
