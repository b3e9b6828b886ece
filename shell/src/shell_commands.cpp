/*
 * Builds the list that ties each command name to its argument names and handler. The handlers only
 * unpack arguments and forward to the session store, the sign-in listener or the sidecar and
 * credential functions. What they capture is copied when the table is built, so the table can
 * outlive the ShellEnvironment, but not the StopSignal it points to.
 */
#include "shell_commands.h"

#include "daemon_control.h"
#include "oauth_listener.h"
#include "session_store.h"

namespace lumenary {

std::vector<CommandSpec> shell_command_table(const ShellEnvironment& environment) {
  const std::filesystem::path dir = environment.executable_dir;
  const StopSignal* stop = environment.stop;
  // Each session handler gets its own copy, yet the copies hold the same lock pointer, so the four
  // commands still exclude one another.
  const SessionFiles session_files{};
  // The names in an entry's second field are the ones its handler passes to args.at, so change
  // both together.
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
       [stop](const CommandArguments& args) {
         OAuthListenerOptions options;
         options.stop = stop;
         return oauth_capture_code(args.at("authorizeUrl"), options);
       }},
      {"watch_daemon_status",
       {},
       [dir, stop](const CommandArguments&) {
         return run_sidecar(dir, "watch", "--status", std::nullopt, stop);
       }},
      {"install_watch_daemon",
       {"memoryUrl"},
       [dir, stop](const CommandArguments& args) {
         return run_sidecar(dir, "watch", "--install", args.at("memoryUrl"), stop);
       }},
      {"uninstall_watch_daemon",
       {},
       [dir, stop](const CommandArguments&) {
         return run_sidecar(dir, "watch", "--uninstall", std::nullopt, stop);
       }},
      {"store_daemon_credential",
       {"token"},
       [](const CommandArguments& args) {
         return store_daemon_credential(system_home_directory, args.at("token"));
       }},
  };
}

}  // namespace lumenary
