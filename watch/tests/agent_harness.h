// The real agent on a temporary HOME, for the agent's tests: the HOME and its
// XDG directories, the credential file, starting and killing `lumenary-watch
// agent`, its status report, and session lines in Claude Code's format.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_status.h"
#include "child_process.h"

namespace lumenary::watch {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline bool eventually(const std::function<bool()>& condition, int seconds = 15) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return condition();
}

// One line of a Claude Code session file (the session id "cc-1" by default).
inline std::string claude_line(const char* type, const std::string& text,
                               const std::string& session = "cc-1") {
  return nlohmann::json{{"type", type},
                        {"sessionId", session},
                        {"timestamp", "2026-12-01T10:00:00Z"},
                        {"message", {{"role", type}, {"content", text}}}}
             .dump() +
         "\n";
}

class AgentHome {
 public:
  AgentHome() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumenary-agent-XXXXXX").string();
    home_ = ::mkdtemp(pattern.data());
  }
  ~AgentHome() {
    stop(SIGKILL);
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }
  AgentHome(const AgentHome&) = delete;
  AgentHome& operator=(const AgentHome&) = delete;

  const std::filesystem::path& path() const { return home_; }

  // Replaces ~/.lumenary/.env by rename, as the desktop does.
  void write_credentials(const std::string& origin, const std::string& token) const {
    std::filesystem::create_directories(home_ / ".lumenary");
    std::ofstream(home_ / ".lumenary/.env.tmp")
        << "LUMENARY_MEMORY_URL=" << origin << "\nLUMENARY_TOKEN=" << token << "\n";
    std::filesystem::rename(home_ / ".lumenary/.env.tmp", home_ / ".lumenary/.env");
  }
  // A clean environment on this HOME; systemd is never reached.
  std::vector<std::string> environment() const {
    return {"env",
            "-i",
            "PATH=/usr/bin:/bin",
            "HOME=" + home_.string(),
            "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
            "XDG_STATE_HOME=" + (home_ / ".state").string(),
            "LUMENARY_WATCH_SYSTEMCTL=" + (home_ / "no-systemctl").string()};
  }
  pid_t start() {
    ChildSpec spec;
    spec.argv = environment();
    spec.argv.push_back(LUMENARY_WATCH_BINARY);
    spec.argv.push_back("agent");
    spec.search_path = true;
    spec.output_path = (home_ / "agent.log").string();
    agent_ = spawn_child(spec).pid;
    return agent_;
  }
  void stop(int signal_number) {
    if (agent_ <= 0) return;
    ::kill(agent_, signal_number);
    ::waitpid(agent_, nullptr, 0);
    agent_ = -1;
  }
  std::optional<AgentReport> report() const {
    return read_report(home_ / ".state/lumenary-watch/status.json");
  }
  std::string log() const { return read_file(home_ / "agent.log"); }

 private:
  std::filesystem::path home_;
  pid_t agent_ = -1;
};

}  // namespace lumenary::watch
