// `lumenary service`: the user unit it writes and how it drives systemctl,
// against a recording stand-in for systemctl.
#include "app/service_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "server_process.h"

namespace lumenary::server {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// A systemctl that records its arguments and answers is-active with $ACTIVE_RC.
ServiceEnvironment fakeEnvironment(const fs::path& dir, int active_rc) {
  const fs::path script = dir / "systemctl";
  {
    std::ofstream out(script);
    // The script appends its arguments to the file calls, one line per run. Only is-active exits
    // with active_rc; other commands succeed.
    out << "#!/bin/sh\necho \"$*\" >> '" << (dir / "calls").string() << "'\n"
        << "case \"$*\" in *is-active*) exit " << active_rc << ";; esac\nexit 0\n";
  }
  ::chmod(script.c_str(), 0755);
  ServiceEnvironment environment;
  environment.config_home = dir / "config";
  environment.executable = "/opt/example/lib/lumenary/current/lumenary";
  environment.systemctl = script.string();
  return environment;
}

TEST(ServiceCommand, InstallWritesTheUnitAndStartsItStatusAndUninstallFollow) {
  TempDir dir;
  ServiceEnvironment environment = fakeEnvironment(dir.path(), 0);
  // No unit file exists yet, so the status is not-installed although this systemctl would report
  // the service as active.
  EXPECT_EQ(runServiceCommand({"status"}, environment).output, "lumenary service: not-installed\n");

  ServiceResult installed = runServiceCommand({"install"}, environment);
  EXPECT_EQ(installed.exit_code, 0) << installed.output;
  const fs::path unit = dir.path() / "config/systemd/user/lumenary.service";
  EXPECT_NE(readAll(unit).find("ExecStart=\"/opt/example/lib/lumenary/current/lumenary\" serve\n"),
            std::string::npos);
  // The exact match also shows that the earlier status call never ran systemctl: only the two
  // lines from install are there, reload before enable.
  EXPECT_EQ(readAll(dir.path() / "calls"),
            "--user daemon-reload\n--user enable --now lumenary.service\n");

  EXPECT_EQ(runServiceCommand({"status"}, environment).output, "lumenary service: running\n");
  // This rewrites the script in the same directory, so is-active now exits with 3 while the unit
  // file stays: installed but not running. The first environment names the same script and sees
  // the change too.
  EXPECT_EQ(runServiceCommand({"status"}, fakeEnvironment(dir.path(), 3)).output,
            "lumenary service: installed\n");

  EXPECT_EQ(runServiceCommand({"uninstall"}, environment).exit_code, 0);
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(runServiceCommand({"status"}, environment).output, "lumenary service: not-installed\n");
}

// Exit code 2 stands for a wrong or absent subcommand, and 1 for an install that could not run
// systemctl. In the second case the output must still mention lumenary serve.
TEST(ServiceCommand, RefusesUnknownCommandsAndReportsAMissingUserManager) {
  TempDir dir;
  ServiceEnvironment environment = fakeEnvironment(dir.path(), 0);
  EXPECT_EQ(runServiceCommand({"restart"}, environment).exit_code, 2);
  EXPECT_EQ(runServiceCommand({}, environment).exit_code, 2);
  environment.systemctl = (dir.path() / "no-such-systemctl").string();
  ServiceResult result = runServiceCommand({"install"}, environment);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_NE(result.output.find("lumenary serve"), std::string::npos);
}

// The versioned path is turned into the one through current, so a unit written with it keeps
// working when the link is pointed at another version.
TEST(ServiceCommand, TheUnitFollowsTheInstallsCurrentLink) {
  TempDir dir;
  fs::create_directories(dir.path() / "lib/lumenary/1.2.3");
  fs::create_directory_symlink("1.2.3", dir.path() / "lib/lumenary/current");
  ServiceEnvironment environment =
      serviceEnvironmentFromProcess(dir.path() / "lib/lumenary/1.2.3/lumenary");
  EXPECT_EQ(environment.executable, dir.path() / "lib/lumenary/current/lumenary");
  // A path outside such a layout is kept as it is.
  EXPECT_EQ(serviceEnvironmentFromProcess("/usr/lib/lumenary/lumenary").executable,
            fs::path("/usr/lib/lumenary/lumenary"));
}

}  // namespace
}  // namespace lumenary::server
