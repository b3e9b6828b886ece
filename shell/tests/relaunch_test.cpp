// Relaunch: the installed path (the `current` link of the install layout)
// is started, not the running file; a failure is reported; a started process
// is told to wait for this one.
#include "relaunch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "temp_home.h"

namespace lumenary {
namespace {

namespace fs = std::filesystem;

TEST(RelaunchPath, UsesTheCurrentLinkOfTheInstallLayout) {
  testing::TempHome home;
  const fs::path root = home.path() / ".local/lib/lumenary";
  fs::create_directories(root / "0.3.9");
  fs::create_directories(root / "0.4.0");
  fs::create_directory_symlink("0.4.0", root / "current");
  fs::create_directories(home.path() / "build/bin");

  struct Case {
    fs::path executable;
    fs::path expected;
  };
  const Case cases[] = {
      // The running version folder: start what `current` points at now.
      {root / "0.3.9/lumenary-desktop", root / "current/lumenary-desktop"},
      {root / "current/lumenary-desktop", root / "current/lumenary-desktop"},
      // Not installed (a build tree): the path it was started from.
      {home.path() / "build/bin/lumenary-desktop", home.path() / "build/bin/lumenary-desktop"},
      {"/lumenary-desktop", "/lumenary-desktop"},
  };
  for (const auto& entry : cases) {
    EXPECT_EQ(relaunch_path(entry.executable), entry.expected) << entry.executable;
  }
}

TEST(RunningExecutable, NamesThisTestBinary) {
  auto path = running_executable();
  ASSERT_TRUE(std::holds_alternative<fs::path>(path));
  EXPECT_EQ(std::get<fs::path>(path).filename(), "shell_tests");
}

TEST(StartRelaunched, AMissingProgramIsAFailureNotASuccess) {
  auto failure = start_relaunched("/nonexistent/lumenary-desktop", {});
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(*failure, "/nonexistent/lumenary-desktop: No such file or directory (os error 2)");
}

TEST(StartRelaunched, StartsTheProgramWithItsArgumentsAndThePidToWaitFor) {
  testing::TempHome home;
  const fs::path program = home.path() / "lumenary-desktop";
  const fs::path record = home.path() / "record";
  {
    std::ofstream script(program);
    script << "#!/bin/sh\nprintf '%s %s' \"$1\" \"$" << kRelaunchAfterVariable << "\" > "
           << record.string() << ".tmp && mv " << record.string() << ".tmp " << record.string()
           << "\n";
  }
  ::chmod(program.c_str(), 0755);
  ASSERT_EQ(start_relaunched(program, {"--flag"}), std::nullopt);
  for (int attempt = 0; attempt < 400 && !home.exists("record"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(home.read("record"), "--flag " + std::to_string(::getpid()));
}

TEST(WaitForPreviousInstance, ReturnsAtOnceWhenTheRecordedProcessIsNotOurParent) {
  ::setenv(kRelaunchAfterVariable, "999999999", 1);
  const auto started = std::chrono::steady_clock::now();
  wait_for_previous_instance(std::chrono::seconds(120));
  // Far below the limit it would have waited out, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(std::getenv(kRelaunchAfterVariable), nullptr);
}

}  // namespace
}  // namespace lumenary
