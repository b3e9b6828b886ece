// Runs the real lumenary-watch executable on a temporary HOME: the autostart
// path (no systemd user manager: the systemctl command does not exist) and the
// systemd path against a stand-in systemctl that keeps its state in a file.
#include "watch_service.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "process.h"

namespace lumenary::watch {
namespace {

// A missing or unopenable file yields an empty string, not an error. TearDown and the log polling
// loop rely on this, since the files they read may not exist yet.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The status word line; the agent's own sync line follows it.
std::string first_line(const std::string& text) { return text.substr(0, text.find('\n') + 1); }

// Gives each test its own temporary HOME and picks, through systemctl_, which install path the
// executable takes. The default is autostart; calling use_fake_systemctl() before the first
// sidecar() call selects systemd.
class WatchSidecarTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string.
    std::string pattern =
        (std::filesystem::temp_directory_path() / "lumenary-watch-XXXXXX").string();
    home_ = mkdtemp(pattern.data());
    systemctl_ = (home_ / "no-systemctl-here").string();
  }
  void TearDown() override {
    // Never leave an agent behind, whatever the test did.
    const std::string pid = read_file(home_ / ".config/lumenary-watch/agent.pid");
    // atoi gives 0 for non-numeric text, and kill() with 0 or a negative pid signals whole process
    // groups, including the test runner's own, so only a positive pid is used.
    if (!pid.empty() && std::atoi(pid.c_str()) > 0) ::kill(std::atoi(pid.c_str()), SIGKILL);
    std::error_code ignored;
    // The error_code overload keeps a failed cleanup from throwing out of TearDown.
    std::filesystem::remove_all(home_, ignored);
  }

  // env -i drops the caller's environment, so the real session's variables cannot influence the
  // result. LUMENARY_MEMORY_URL is still set when memory_url is empty, just to an empty value.
  // systemctl_ is read on each call, so a change applies from the next run.
  ProcessResult sidecar(const std::string& action, const std::string& memory_url = "") {
    return run_process({"env", "-i", "PATH=/usr/bin:/bin", "HOME=" + home_.string(),
                        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
                        "LUMENARY_WATCH_SYSTEMCTL=" + systemctl_,
                        "LUMENARY_MEMORY_URL=" + memory_url, LUMENARY_WATCH_BINARY, "watch",
                        action});
  }

  // The script expects --user as $1 and the verb as $2. The existence of systemctl.enabled is its
  // whole state: enable creates it, disable removes it, and is-active answers from it. Each call
  // is appended to systemctl.log, and an unlisted verb exits with 1.
  void use_fake_systemctl() {
    systemctl_ = (home_ / "systemctl").string();
    const std::string state = (home_ / "systemctl.enabled").string();
    const std::string log = (home_ / "systemctl.log").string();
    // The stream is a temporary, so the script is flushed and closed at the end of this statement,
    // before anything tries to execute it.
    std::ofstream(systemctl_) << "#!/bin/sh\n"
                              << "echo \"$*\" >> '" << log << "'\n"
                              << "case \"$2\" in\n"
                              << "  show-environment|daemon-reload) exit 0;;\n"
                              << "  enable) touch '" << state << "'; exit 0;;\n"
                              << "  disable) rm -f '" << state << "'; exit 0;;\n"
                              << "  is-active) if [ -e '" << state
                              << "' ]; then echo active; exit 0; fi; echo inactive; exit 3;;\n"
                              << "esac\nexit 1\n";
    ::chmod(systemctl_.c_str(), 0700);
  }

  std::filesystem::path home_;
  std::string systemctl_;
};

TEST_F(WatchSidecarTest, AutostartInstallStatusUninstall) {
  auto status = sidecar("--status");
  ASSERT_EQ(status.exit_code, 0) << status.output;
  EXPECT_EQ(status.output, "watch agent: not-installed\n");

  auto install = sidecar("--install", "https://memory.example/a%20b");
  ASSERT_EQ(install.exit_code, 0) << install.output;
  EXPECT_NE(install.output.find("watch agent: running\n"), std::string::npos) << install.output;
  const auto entry = home_ / ".config/autostart/lumenary-watch.desktop";
  const std::string text = read_file(entry);
  EXPECT_NE(text.find("Exec=\"" + std::string(LUMENARY_WATCH_BINARY) + "\" agent"),
            std::string::npos)
      << text;
  // The percent sign stays single here, whereas the quoting used for Exec lines doubles it.
  EXPECT_EQ(read_file(home_ / ".config/lumenary-watch/agent.env"),
            "LUMENARY_MEMORY_URL=https://memory.example/a%20b\n");
  // Within its first minute an agent without a token still counts as running,
  // and says what it waits for.
  EXPECT_EQ(sidecar("--status").output, "watch agent: running\nsync: waiting for a token\n");

  // The agent logs which origin it uses.
  for (int i = 0; i < 100; ++i) {
    // Polls for up to about 2 seconds (100 tries of 20 ms), because the agent writes its log in
    // its own time. Running out of tries is not a failure here; the expectation after the loop
    // decides.
    if (read_file(home_ / ".config/lumenary-watch/agent.log").find("memory origin") !=
        std::string::npos) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_NE(read_file(home_ / ".config/lumenary-watch/agent.log")
                .find("memory origin: https://memory.example/a%20b"),
            std::string::npos);

  // A stopped agent with its entry still present is installed, not running.
  const int pid = std::atoi(read_file(home_ / ".config/lumenary-watch/agent.pid").c_str());
  // A missing pid file reads as 0, and kill(0, SIGTERM) would hit the test's own process group, so
  // the test must stop here.
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGTERM);
  // Signal 0 delivers nothing and only checks that the pid still exists. The wait is needed
  // because SIGTERM returns before the agent has exited.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sidecar("--status").output, "watch agent: installed\n");

  auto uninstall = sidecar("--uninstall");
  ASSERT_EQ(uninstall.exit_code, 0) << uninstall.output;
  EXPECT_FALSE(std::filesystem::exists(entry));
  EXPECT_EQ(sidecar("--status").output, "watch agent: not-installed\n");
}

TEST_F(WatchSidecarTest, UninstallStopsARunningAgent) {
  ASSERT_EQ(sidecar("--install").exit_code, 0);
  const int pid = std::atoi(read_file(home_ / ".config/lumenary-watch/agent.pid").c_str());
  ASSERT_GT(pid, 0);
  ASSERT_EQ(sidecar("--uninstall").exit_code, 0);
  // A killed process that its parent has not reaped still answers signal 0, so state Z in /proc
  // counts as dead.
  const bool alive =
      ::kill(pid, 0) == 0 &&
      read_file("/proc/" + std::to_string(pid) + "/stat").find(" Z ") == std::string::npos;
  EXPECT_FALSE(alive) << "the agent still runs after uninstall";
}

TEST_F(WatchSidecarTest, SystemdInstallStatusUninstall) {
  use_fake_systemctl();
  auto install = sidecar("--install", "http://127.0.0.1:3847");
  ASSERT_EQ(install.exit_code, 0) << install.output;
  // systemd says active, but no agent process wrote a report: not running.
  EXPECT_NE(install.output.find("watch agent: installed\nsync: not started yet\n"),
            std::string::npos)
      << install.output;
  const auto unit = home_ / ".config/systemd/user/lumenary-watch.service";
  EXPECT_NE(read_file(unit).find("ExecStart=\"" + std::string(LUMENARY_WATCH_BINARY) + "\" agent"),
            std::string::npos);
  EXPECT_EQ(first_line(sidecar("--status").output), "watch agent: installed\n");
  // The systemd path must not also leave an autostart entry, which would be a second way to start
  // the agent.
  EXPECT_FALSE(std::filesystem::exists(home_ / ".config/autostart/lumenary-watch.desktop"));

  ASSERT_EQ(sidecar("--uninstall").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(unit));
  EXPECT_EQ(sidecar("--status").output, "watch agent: not-installed\n");
  const std::string log = read_file(home_ / "systemctl.log");
  EXPECT_NE(log.find("--user enable --now lumenary-watch.service"), std::string::npos) << log;
  EXPECT_NE(log.find("--user disable --now lumenary-watch.service"), std::string::npos) << log;
}

TEST_F(WatchSidecarTest, AFailedEnableIsReportedWithANonZeroExit) {
  use_fake_systemctl();
  // Reopening truncates the script but keeps the 0700 mode set by use_fake_systemctl(). Every verb
  // except enable succeeds, so the non-zero exit can only come from that step.
  std::ofstream(systemctl_)
      << "#!/bin/sh\ncase \"$2\" in show-environment) exit 0;; "
         "enable) echo 'Failed to connect to bus' >&2; exit 1;; esac\nexit 0\n";
  auto install = sidecar("--install");
  EXPECT_NE(install.exit_code, 0);
  EXPECT_NE(install.output.find("Failed to connect to bus"), std::string::npos) << install.output;
}

TEST_F(WatchSidecarTest, UnknownArgumentsFail) {
  auto result = run_process({LUMENARY_WATCH_BINARY, "watch", "--bogus"});
  EXPECT_NE(result.exit_code, 0);
  EXPECT_NE(result.output.find("usage"), std::string::npos);
}

// Both expected values include the surrounding double quotes.
struct QuoteCase {
  const char* input;
  const char* systemd;
  const char* desktop;
};

class QuoteTest : public ::testing::TestWithParam<QuoteCase> {};

TEST_P(QuoteTest, EscapesForEachFormat) {
  EXPECT_EQ(systemd_quote(GetParam().input), GetParam().systemd);
  EXPECT_EQ(desktop_exec_quote(GetParam().input), GetParam().desktop);
}

// In the second row, systemd doubles both specials, giving %% and $$, while the desktop form gives
// %% and puts two backslashes before the dollar sign. Desktop entries are unescaped twice, once as
// a string value and once as a quoted argument, so in the third row a quote gains two backslashes
// and a single backslash becomes four, against one and two for systemd.
INSTANTIATE_TEST_SUITE_P(
    Table, QuoteTest,
    ::testing::Values(QuoteCase{"/opt/a b/lumenary-watch", "\"/opt/a b/lumenary-watch\"",
                                "\"/opt/a b/lumenary-watch\""},
                      QuoteCase{"/x/100%/$HOME", "\"/x/100%%/$$HOME\"", "\"/x/100%%/\\\\$HOME\""},
                      QuoteCase{"/x/\"q\"\\", "\"/x/\\\"q\\\"\\\\\"",
                                "\"/x/\\\\\"q\\\\\"\\\\\\\\\""}));

}  // namespace
}  // namespace lumenary::watch
