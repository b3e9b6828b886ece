/*
 * Installs, removes and reports the API as a systemd user service. runServiceCommand derives the
 * unit's path from the environment it is given, writes or deletes that file and runs systemctl as
 * a child process, judging it by exit status alone since its output is discarded. Results travel
 * back as an exit code and text, so nothing here prints.
 */
#include "app/service_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

extern char** environ;

namespace lumenary::server {
namespace fs = std::filesystem;
namespace {

constexpr const char* kUnitName = "lumenary.service";

// Runs a command with its output discarded; answers its exit status, -1 when
// it could not be started.
int runQuietly(const std::vector<std::string>& argv) {
  std::vector<char*> pointers;
  for (const std::string& arg : argv) pointers.push_back(const_cast<char*>(arg.c_str()));
  pointers.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, pointers[0], &actions, nullptr, pointers.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A child killed by a signal has no exit status and also counts as -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Takes args by value so the prefix goes into a private copy: `daemon-reload` becomes `systemctl
// --user daemon-reload`.
int systemctl(const ServiceEnvironment& environment, std::vector<std::string> args) {
  args.insert(args.begin(), {environment.systemctl, "--user"});
  return runQuietly(args);
}

fs::path unitPath(const ServiceEnvironment& environment) {
  return environment.config_home / "systemd" / "user" / kUnitName;
}

// Writes a sibling file and renames it over the target, so systemd sees the old unit or the
// complete new one, not half a text. The shared directory keeps the rename within one filesystem.
bool writeFile(const fs::path& path, const std::string& text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  const fs::path temporary = path.string() + ".tmp-" + std::to_string(::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing forces buffered text out before the check; a file that failed to open, say for a
    // missing directory, is caught here too.
    if (!out.flush()) return false;
  }
  fs::rename(temporary, path, ec);
  if (ec) fs::remove(temporary, ec);
  return !ec;
}

}  // namespace

ServiceEnvironment serviceEnvironmentFromProcess(const fs::path& own_executable) {
  ServiceEnvironment environment;
  const char* config = std::getenv("XDG_CONFIG_HOME");
  const char* home = std::getenv("HOME");
  // An empty variable counts as unset: with HOME=/home/sam and no XDG_CONFIG_HOME this gives
  // /home/sam/.config.
  environment.config_home =
      config && *config ? fs::path(config) : fs::path(home && *home ? home : "/") / ".config";
  if (const char* systemctl = std::getenv("LUMENARY_SYSTEMCTL"); systemctl && *systemctl) {
    environment.systemctl = systemctl;
  }
  environment.executable = own_executable;
  // …/lib/lumenary/<version>/lumenary with …/lib/lumenary/current → <version>:
  // name the link, so the service follows updates.
  const fs::path version_dir = own_executable.parent_path();
  const fs::path current = version_dir.parent_path() / "current";
  std::error_code ec;
  // Only a relative link naming this very version matches: /opt/lumenary/1.4/lumenary with current
  // → 1.4 gives /opt/lumenary/current/lumenary. Otherwise the unit keeps the path it was given.
  if (fs::is_symlink(current, ec) && fs::read_symlink(current, ec) == version_dir.filename()) {
    environment.executable = current / own_executable.filename();
  }
  return environment;
}

std::string serviceUnitText(const fs::path& executable) {
  std::ostringstream unit;
  unit << "[Unit]\n"
       << "Description=Lumenary local API (lumenary serve)\n"
       << "\n[Service]\n"
       << "ExecStart=\"" << executable.string() << "\" serve\n"
       << "Restart=on-failure\n"
       << "RestartSec=2\n"
       << "\n[Install]\n"
       << "WantedBy=default.target\n";
  return unit.str();
}

ServiceResult runServiceCommand(const std::vector<std::string>& args,
                                const ServiceEnvironment& environment) {
  const std::string usage = "Usage: lumenary service install|uninstall|status\n";
  if (args.size() != 1) return {2, usage};
  const std::string& command = args[0];
  const fs::path unit = unitPath(environment);
  std::error_code ec;
  if (command == "status") {
    if (!fs::exists(unit, ec)) return {0, "lumenary service: not-installed\n"};
    // Any status but 0, including systemctl failing to start, reads as installed but not running.
    const bool active = systemctl(environment, {"is-active", "--quiet", kUnitName}) == 0;
    return {0, std::string("lumenary service: ") + (active ? "running" : "installed") + "\n"};
  }
  if (command == "install") {
    if (!writeFile(unit, serviceUnitText(environment.executable))) {
      return {1, "Could not write " + unit.string() + "\n"};
    }
    // The reload must come first, or systemd might not know the new unit; if it fails, enable is
    // not tried and the unit file stays.
    if (systemctl(environment, {"daemon-reload"}) != 0 ||
        systemctl(environment, {"enable", "--now", kUnitName}) != 0) {
      return {1, "Wrote " + unit.string() +
                     " but systemctl --user could not start it (is a systemd user session "
                     "running?). Start the API by hand with: lumenary serve\n"};
    }
    return {0, "Installed and started " + unit.string() +
                   "; the local API now starts when you log in.\n"};
  }
  if (command == "uninstall") {
    if (!fs::exists(unit, ec)) return {0, "The lumenary service is not installed.\n"};
    // Must run while the unit file still exists, since systemctl looks the unit up by name. Its
    // result is ignored, so an unreachable user session does not prevent the removal.
    systemctl(environment, {"disable", "--now", kUnitName});
    fs::remove(unit, ec);
    systemctl(environment, {"daemon-reload"});
    if (ec) return {1, "Could not remove " + unit.string() + ": " + ec.message() + "\n"};
    return {0, "Stopped the local API and removed " + unit.string() + "\n"};
  }
  return {2, "lumenary service: unknown command: " + command + "\n" + usage};
}

}  // namespace lumenary::server
