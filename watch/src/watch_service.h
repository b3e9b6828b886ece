// Registration of the ingest daemon agent with the user's session.
//
// Where a systemd user manager answers, the agent is a user service
// (lumenary-watch.service under $XDG_CONFIG_HOME/systemd/user, enabled and
// started); elsewhere it is an XDG autostart entry
// ($XDG_CONFIG_HOME/autostart/lumenary-watch.desktop) and is also started at
// once. The memory URL given at install time is recorded in
// $XDG_CONFIG_HOME/lumenary-watch/agent.env, which the agent reads when its
// own environment has no LUMENARY_MEMORY_URL. Status reads the real state:
// the unit or entry on disk, and whether the agent runs.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

namespace lumenary::watch {

struct WatchEnvironment {
  std::filesystem::path home;
  std::filesystem::path config_home;  // $XDG_CONFIG_HOME or ~/.config
  std::filesystem::path state_home;   // $XDG_STATE_HOME or ~/.local/state
  std::filesystem::path agent_executable;
  std::string systemctl = "systemctl";  // $LUMENARY_WATCH_SYSTEMCTL overrides (tests)

  static WatchEnvironment from_process();
  std::filesystem::path unit_path() const;
  std::filesystem::path autostart_path() const;
  std::filesystem::path state_dir() const;  // agent.env, agent.pid, agent.log
  // The agent's own state: install id, sync offsets, status.json.
  std::filesystem::path agent_state_dir() const;
  std::filesystem::path report_path() const;
  std::filesystem::path credential_path() const;  // ~/.lumenary/.env
};

struct CommandResult {
  int exit_code = 0;
  std::string output;  // for standard output
  std::string error;   // for standard error
};

enum class AgentState { kRunning, kInstalled, kNotInstalled };
const char* state_name(AgentState state);

CommandResult watch_status(const WatchEnvironment& environment);
CommandResult watch_install(const WatchEnvironment& environment, const std::string& memory_url);
CommandResult watch_uninstall(const WatchEnvironment& environment);

// Runs the agent until SIGTERM or SIGINT; returns the exit code (agent.cpp).
int run_agent(const WatchEnvironment& environment);

// The pid of the running agent, when one runs.
std::optional<pid_t> running_agent(const WatchEnvironment& environment);

// The memory URL the agent uses: its environment, else the recorded one.
std::optional<std::string> agent_memory_url(const WatchEnvironment& environment);

// Quotes one argument for a systemd ExecStart line / a desktop entry Exec key.
std::string systemd_quote(const std::string& argument);
std::string desktop_exec_quote(const std::string& argument);

}  // namespace lumenary::watch
