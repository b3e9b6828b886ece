/*
 * Installs, removes and reports on the background agent, as a systemd user service where the
 * user's service manager answers and as a desktop autostart entry otherwise. watch_install records
 * the memory URL, registers and starts the agent, waits for its first report and ends with
 * watch_status. The file found on disk, unit or autostart entry, decides whether watch_status asks
 * systemctl or the pid file. The agent's own report then has to confirm that it works.
 * agent_memory_url reads back the URL that the install recorded.
 */
#include "watch_service.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "agent_status.h"
#include "file_util.h"
#include "install_layout.h"
#include "process.h"

namespace lumenary::watch {

namespace {

constexpr const char* kUnitName = "lumenary-watch.service";
constexpr const char* kMemoryUrlKey = "LUMENARY_MEMORY_URL=";

// A file that cannot be opened reads as empty text, which the callers here take as nothing
// recorded.
std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes a file through a temporary in the same directory and a rename.
std::optional<std::string> write_text(const std::filesystem::path& path, const std::string& text,
                                      mode_t mode) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  if (error) return path.parent_path().string() + ": " + error.message();
  if (auto problem = replace_file_atomically(path, text, mode))
    return path.string() + ": " + *problem;
  return std::nullopt;
}

// The query needs an answer from the user's service manager, so a machine that has systemctl but
// no running user manager falls back to autostart.
bool systemd_available(const WatchEnvironment& environment) {
  ProcessResult result = run_process({environment.systemctl, "--user", "show-environment"});
  return result.started && result.exit_code == 0;
}

ProcessResult systemctl(const WatchEnvironment& environment, std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), {environment.systemctl, "--user"});
  return run_process(arguments);
}

std::string trim(const std::string& text) { return std::string(trim_white_space(text)); }

std::filesystem::path pid_path(const WatchEnvironment& environment) {
  return environment.state_dir() / "agent.pid";
}

}  // namespace

namespace {
// Alive and not a zombie.
bool process_running(pid_t pid) {
  // Signal 0 delivers nothing and only tests that the process exists. A zombie passes this test
  // too, hence the look at its state, the third field of its stat file.
  if (::kill(pid, 0) != 0) return false;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  stat >> skip >> skip >> state;
  return state != "Z";
}
}  // namespace

// The pid of a running agent recorded in the pid file, if that process is
// still a lumenary-watch.
std::optional<pid_t> running_agent(const WatchEnvironment& environment) {
  const std::string text = trim(read_text(pid_path(environment)));
  if (text.empty()) return std::nullopt;
  // atol gives 0 for text that is not a number. Zero and negative values must be refused, since
  // kill() would take them as process groups.
  const pid_t pid = static_cast<pid_t>(std::atol(text.c_str()));
  if (pid <= 0 || ::kill(pid, 0) != 0) return std::nullopt;
  // After a crash or reboot the recorded pid may belong to an unrelated process, which stop_agent
  // would otherwise terminate.
  const std::string command_line = read_text("/proc/" + std::to_string(pid) + "/cmdline");
  if (command_line.find("lumenary-watch") == std::string::npos) return std::nullopt;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string skip, state;
  stat >> skip >> skip >> state;  // a zombie is not running
  if (state == "Z") return std::nullopt;
  return pid;
}

namespace {

// Sends SIGTERM and polls up to 50 times at 40 ms, about two seconds. The pid file is removed even
// when no agent was found, which clears a stale one.
void stop_agent(const WatchEnvironment& environment) {
  auto pid = running_agent(environment);
  if (pid) {
    ::kill(*pid, SIGTERM);
    // Wait for the process itself: it removes its pid file before it ends.
    for (int i = 0; i < 50 && process_running(*pid); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
    }
  }
  std::error_code ignored;
  std::filesystem::remove(pid_path(environment), ignored);
}

// Keeps one previous log (agent.log.1) once the log passes 1 MB.
void rotate_log(const std::filesystem::path& log) {
  std::error_code error;
  // On failure file_size returns the largest possible value, which passes the size test, so the
  // error has to be checked as well.
  if (std::filesystem::file_size(log, error) > 1024 * 1024 && !error) {
    // The rename replaces an existing agent.log.1.
    std::filesystem::rename(log, log.string() + ".1", error);
  }
}

// Gives a freshly started agent up to two seconds to write its first report.
void wait_for_report(const WatchEnvironment& environment) {
  for (int i = 0; i < 50; ++i) {
    const auto report = read_report(environment.report_path());
    // A status file left by an earlier agent names a dead pid and does not end the wait. Running
    // out of time is no error; the status that follows tells what was found.
    if (report && report->pid > 0 && ::kill(report->pid, 0) == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(40));
  }
}

CommandResult status_line(AgentState state, std::string preface = {}) {
  return {0, preface + "watch agent: " + state_name(state) + "\n", {}};
}

CommandResult failure(const std::string& message) { return {1, {}, message + "\n"}; }

}  // namespace

WatchEnvironment WatchEnvironment::from_process() {
  WatchEnvironment environment;
  const char* home = std::getenv("HOME");
  environment.home = home != nullptr ? home : "";
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute path counts, as the XDG base directory rules ask; an empty or relative value
  // falls back to the default under the home directory.
  environment.config_home = config != nullptr && *config == '/' ? std::filesystem::path(config)
                                                                : environment.home / ".config";
  std::error_code error;
  // Through `current` when installed per user: the autostart entry must outlive
  // the version folder, which the next update removes.
  environment.agent_executable =
      path_through_current(std::filesystem::read_symlink("/proc/self/exe", error));
  const char* state = std::getenv("XDG_STATE_HOME");
  environment.state_home = state != nullptr && *state == '/'
                               ? std::filesystem::path(state)
                               : environment.home / ".local" / "state";
  // An empty variable leaves the default command in place.
  if (const char* systemctl = std::getenv("LUMENARY_WATCH_SYSTEMCTL"); systemctl && *systemctl) {
    environment.systemctl = systemctl;
  }
  return environment;
}

std::filesystem::path WatchEnvironment::unit_path() const {
  return config_home / "systemd" / "user" / kUnitName;
}
std::filesystem::path WatchEnvironment::autostart_path() const {
  return config_home / "autostart" / "lumenary-watch.desktop";
}
// This directory lies under the configuration home and holds agent.env, agent.pid and agent.log;
// the status report lives under the state home instead, in agent_state_dir.
std::filesystem::path WatchEnvironment::state_dir() const { return config_home / "lumenary-watch"; }
std::filesystem::path WatchEnvironment::agent_state_dir() const {
  return state_home / "lumenary-watch";
}
std::filesystem::path WatchEnvironment::report_path() const {
  return agent_state_dir() / "status.json";
}
std::filesystem::path WatchEnvironment::credential_path() const {
  return home / ".lumenary" / ".env";
}

const char* state_name(AgentState state) {
  switch (state) {
    case AgentState::kRunning:
      return "running";
    case AgentState::kInstalled:
      return "installed";
    case AgentState::kNotInstalled:
      break;
  }
  // kNotInstalled breaks out of the switch to here, so the function also returns a name for a
  // value outside the enum.
  return "not-installed";
}

// Wraps the argument in double quotes so that spaces do not split it. systemd expands specifiers
// even inside quotes, so /opt/a b%c becomes "/opt/a b%%c".
std::string systemd_quote(const std::string& argument) {
  std::string out = "\"";
  for (char c : argument) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '%') out += '%';  // specifier escape
    if (c == '$') out += '$';  // variable escape
    out += c;
  }
  return out + "\"";
}

std::string desktop_exec_quote(const std::string& argument) {
  // Exec quoting first, then the desktop entry's own string escaping of "\".
  std::string quoted = "\"";
  for (char c : argument) {
    // These four characters keep a special meaning inside a quoted Exec argument, and a percent
    // sign would start a field code such as %f.
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  std::string out;
  for (char c : quoted) {
    // This second pass doubles the backslashes of the first: a$b becomes a\$b and then a\\$b, and
    // a single backslash in the argument ends up as four.
    if (c == '\\') out += '\\';
    out += c;
  }
  return out;
}

CommandResult watch_status(const WatchEnvironment& environment) {
  std::error_code error;
  bool alive = false;
  if (std::filesystem::exists(environment.unit_path(), error)) {
    ProcessResult active = systemctl(environment, {"is-active", kUnitName});
    // The whole word is compared, so "activating", as while systemd waits to restart the service,
    // does not count as alive.
    alive = active.started && trim(active.output) == "active";
  } else if (std::filesystem::exists(environment.autostart_path(), error)) {
    // No service manager looks after an autostarted agent, so its pid file is the evidence.
    alive = running_agent(environment).has_value();
  } else {
    return status_line(AgentState::kNotInstalled);
  }
  // "running" also means working: the agent's own report must show a
  // successful last contact with the service, or a start within the minute.
  const auto report = read_report(environment.report_path());
  // A report outlives its agent and may still show a successful contact, so it counts only while
  // the process it names exists.
  const bool report_alive = report && report->pid > 0 && ::kill(report->pid, 0) == 0;
  const bool healthy = report_alive && report_healthy(*report, unix_now());
  // An agent that is alive but cannot reach the service shows as installed; the report line added
  // below gives its state.
  CommandResult result =
      status_line(alive && healthy ? AgentState::kRunning : AgentState::kInstalled);
  if (alive && report_alive) {
    result.output += report_line(*report);
  } else if (alive) {
    result.output += "sync: not started yet\n";
  }
  return result;
}

CommandResult watch_install(const WatchEnvironment& environment, const std::string& memory_url) {
  // agent.env holds one setting per line and is read back up to the first line feed, so a line
  // break would cut the URL and add a stray line.
  if (memory_url.find_first_of("\r\n") != std::string::npos) {
    return failure("The memory URL must be a single line.");
  }
  if (environment.home.empty())
    return failure("Could not find the home directory (HOME is unset).");
  if (environment.agent_executable.empty()) return failure("Could not find the agent executable.");
  const std::string executable = environment.agent_executable.string();
  // Written before either way of starting the agent, so that a new agent can already find the URL.
  if (auto problem = write_text(environment.state_dir() / "agent.env",
                                std::string(kMemoryUrlKey) + memory_url + "\n", 0600)) {
    return failure("Could not record the memory URL: " + *problem);
  }

  // This branch returns on every path, so the autostart code below runs only without a usable user
  // manager.
  if (systemd_available(environment)) {
    const std::string unit =
        "[Unit]\nDescription=Lumenary ingest daemon\n\n[Service]\nType=simple\nExecStart=" +
        systemd_quote(executable) +
        " agent\nRestart=on-failure\nRestartSec=10\n\n"
        "[Install]\nWantedBy=default.target\n";
    if (auto problem = write_text(environment.unit_path(), unit, 0644)) {
      return failure("Could not write the service unit: " + *problem);
    }
    // The manager has to read the new unit file before it can enable it. The outcome of the reload
    // is not tested by itself; its output joins the message if enabling fails.
    ProcessResult reload = systemctl(environment, {"daemon-reload"});
    ProcessResult enable = systemctl(environment, {"enable", "--now", kUnitName});
    if (!enable.started || enable.exit_code != 0) {
      return failure("Could not enable " + std::string(kUnitName) + ": " +
                     trim(reload.output + enable.output + enable.error));
    }
    wait_for_report(environment);
    CommandResult status = watch_status(environment);
    status.output =
        "Installed the systemd user service " + std::string(kUnitName) + ".\n" + status.output;
    return status;
  }

  const std::string entry =
      "[Desktop Entry]\nType=Application\nName=Lumenary ingest daemon\nExec=" +
      desktop_exec_quote(executable) +
      " agent\nTerminal=false\nNoDisplay=true\nX-GNOME-Autostart-enabled=true\n";
  if (auto problem = write_text(environment.autostart_path(), entry, 0644)) {
    return failure("Could not write the autostart entry: " + *problem);
  }
  // Autostart runs at the next log-in; start the agent for this session now.
  stop_agent(environment);
  // The old agent is stopped first, because a process with the log open would go on writing to the
  // renamed file. The new agent then starts with a log at the usual path.
  rotate_log(environment.state_dir() / "agent.log");
  if (auto problem =
          start_detached({executable, "agent"}, (environment.state_dir() / "agent.log").string())) {
    return failure("Installed the autostart entry but could not start the agent: " + *problem);
  }
  // Without this wait the status would be taken before the new agent had reported, and would show
  // it as installed only.
  wait_for_report(environment);
  CommandResult status = watch_status(environment);
  status.output = "Installed the autostart entry " + environment.autostart_path().string() + ".\n" +
                  status.output;
  return status;
}

CommandResult watch_uninstall(const WatchEnvironment& environment) {
  std::error_code error;
  if (std::filesystem::exists(environment.unit_path(), error)) {
    // The service is disabled while its unit file still exists, because systemctl reads the
    // install section from it. The reload after the removal makes the manager forget the unit.
    ProcessResult disable = systemctl(environment, {"disable", "--now", kUnitName});
    std::filesystem::remove(environment.unit_path(), error);
    if (error) return failure("Could not remove the service unit: " + error.message());
    systemctl(environment, {"daemon-reload"});
    if (!disable.started || disable.exit_code != 0) {
      return {0, "watch agent: not-installed\n",
              "systemctl could not disable the service: " + trim(disable.output) + "\n"};
    }
  }
  if (std::filesystem::exists(environment.autostart_path(), error)) {
    std::filesystem::remove(environment.autostart_path(), error);
    if (error) return failure("Could not remove the autostart entry: " + error.message());
  }
  // Also reached when no autostart entry exists, so an agent known only from its pid file is
  // stopped too.
  stop_agent(environment);
  std::filesystem::remove(environment.state_dir() / "agent.env", error);
  return status_line(AgentState::kNotInstalled);
}

std::optional<std::string> agent_memory_url(const WatchEnvironment& environment) {
  // The variable wins over the recorded URL even when it is set but empty, since only its absence
  // is tested.
  if (const char* url = std::getenv("LUMENARY_MEMORY_URL")) return std::string(url);
  const std::string recorded = read_text(environment.state_dir() / "agent.env");
  const auto start = recorded.find(kMemoryUrlKey);
  if (start == std::string::npos) return std::nullopt;
  const auto value = start + std::strlen(kMemoryUrlKey);
  // For "LUMENARY_MEMORY_URL=abc\n" the value starts at 20 and the line feed is at 23, which gives
  // 3 characters. Without a line feed the count becomes huge and substr stops at the end of the
  // text.
  return recorded.substr(value, recorded.find('\n', value) - value);
}

}  // namespace lumenary::watch
