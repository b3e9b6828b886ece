/*
 * Runs run_sidecar against small shell scripts written into a temporary directory and checks what
 * comes back: the script's stdout on success, an error text on failure. The same fixture drives a
 * table of file names that pins the order in which a sidecar is looked up. The second half covers
 * the credential file, first as a plain text transformation and then through
 * store_daemon_credential, which writes .lumenary/.env under a temporary home. Environment
 * variables and open descriptors belong to the whole process, so the tests that change them undo
 * the change themselves.
 */
#include "daemon_control.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "temp_home.h"

namespace lumenary {
namespace {

using testing::TempHome;

class SidecarTest : public ::testing::Test {
 protected:
  // Puts a shell script into the directory that run() searches. The mode is set after the write,
  // and 0600 gives a file that exists but cannot be executed.
  void script(const std::string& name, const std::string& body, unsigned mode = 0700) {
    dir_.write(name, "#!/bin/sh\n" + body);
    ::chmod((dir_.path() / name).c_str(), mode);
  }
  // An absent memory_url and an empty one are different inputs: the first leaves the variable as
  // inherited, the second sets it to an empty string.
  CommandOutcome run(const std::optional<std::string>& memory_url = std::nullopt) {
    return run_sidecar(dir_.path(), "watch", "--status", memory_url);
  }
  TempHome dir_;
};

TEST_F(SidecarTest, StatusOutputIsPassedThroughUntouched) {
  // The doubled backslashes reach the shell as \n and its printf turns them into line feeds. The
  // extra spaces and the final line feed would reveal any trimming of successful output.
  script("lumenary-watch", "printf 'watch agent: running\\n  extra  \\n'\n");
  auto outcome = run();
  ASSERT_TRUE(outcome.ok()) << outcome.failure();
  EXPECT_EQ(std::get<std::string>(outcome.value()), "watch agent: running\n  extra  \n");
}

TEST_F(SidecarTest, ReceivesExactlyTheTwoArguments) {
  // The shell's printf reuses its format until the arguments run out, so the count and then each
  // argument come out followed by a bar.
  script("lumenary-watch", "printf '%s|' \"$#\" \"$@\"\n");
  EXPECT_EQ(std::get<std::string>(run_sidecar(dir_.path(), "watch", "--install").value()),
            "2|watch|--install|");
}

TEST_F(SidecarTest, FailureIsTrimmedStdoutFollowedByStderr) {
  // The two streams are joined with no separator: " x" and "y\n" give "xy" once the outer
  // whitespace is gone.
  script("lumenary-watch", "printf ' x'; printf 'y\\n' >&2; exit 1\n");
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure(), "xy");
}

TEST_F(SidecarTest, TerminationBySignalIsAFailure) {
  // $$ is the shell's own pid, so the script kills itself after its output is written and leaves
  // no exit code to judge by.
  script("lumenary-watch", "echo partial; kill -9 $$\n");
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure(), "partial");
}

TEST_F(SidecarTest, AHangingSidecarIsEndedWhenTheAppCloses) {
  // Ignores SIGTERM, so only the KILL after the grace period ends it.
  script("lumenary-watch", "trap '' TERM\necho $$ > \"$0.pid\"\nwhile :; do sleep 0.05; done\n");
  StopSignal stop;
  std::thread closer([&] {
    // Waits up to 5 s (200 times 25 ms) for the pid file. The script writes it after setting the
    // trap, so the stop cannot arrive while SIGTERM would still end the shell.
    for (int attempt = 0; attempt < 200 && !dir_.exists("lumenary-watch.pid"); ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    stop.raise();
  });
  const auto started = std::chrono::steady_clock::now();
  auto outcome = run_sidecar(dir_.path(), "watch", "--status", std::nullopt, &stop);
  // Joined before any ASSERT can return early, because destroying a joinable std::thread
  // terminates the process.
  closer.join();
  // Room for a loaded machine; a sidecar left hanging would never end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure(),
            "failed to run watcher sidecar: stopped because Lumenary is closing");
  const pid_t pid = static_cast<pid_t>(std::atol(dir_.read("lumenary-watch.pid").c_str()));
  // A missing number parses as 0, and kill(0, 0) would address the test's own process group and
  // succeed.
  ASSERT_GT(pid, 0);
  // Signal 0 only probes for the process. A zombie still answers it, so a failure here means the
  // sidecar was reaped as well as killed.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(SidecarTest, ASidecarSeesOnlyStandardDescriptors) {
  // Such a descriptor survives exec, so its number would appear in the listing unless run_sidecar
  // keeps it from the child.
  const int inherited = ::open("/dev/null", O_RDONLY);  // not close-on-exec
  // exec: the script interpreter's own descriptor for the script is not ours.
  // No pipeline: the shell would hold its pipes' descriptors while `ls` looks.
  script("lumenary-watch", "exec /bin/sh -c 'ls /proc/$$/fd'\n");
  auto outcome = run();
  ::close(inherited);
  ASSERT_TRUE(outcome.ok()) << outcome.failure();
  EXPECT_EQ(std::get<std::string>(outcome.value()), "0\n1\n2\n");
}

TEST_F(SidecarTest, InvalidUtf8BecomesReplacementCharacters) {
  // Octal 377 is the byte 0xFF, which never occurs in valid UTF-8. It comes back as U+FFFD,
  // encoded EF BF BD.
  script("lumenary-watch", "printf 'a\\377b'\n");
  // The literal is split because a hex escape takes in every hex digit that follows, and b is one.
  EXPECT_EQ(std::get<std::string>(run().value()),
            "a\xEF\xBF\xBD"
            "b");
}

TEST_F(SidecarTest, MemoryUrlIsSetEvenWhenEmptyAndOnlyWhenGiven) {
  // Without a colon, ${NAME-unset} falls back only when the variable is unset, so an empty value
  // still prints as empty.
  script("lumenary-watch", "printf '%s' \"${LUMENARY_MEMORY_URL-unset}\"\n");
  ::setenv("LUMENARY_MEMORY_URL", "inherited", 1);
  EXPECT_EQ(std::get<std::string>(run(std::string()).value()), "");
  EXPECT_EQ(std::get<std::string>(run(std::string("https://m.example")).value()),
            "https://m.example");
  EXPECT_EQ(std::get<std::string>(run().value()), "inherited");
  ::unsetenv("LUMENARY_MEMORY_URL");
  EXPECT_EQ(std::get<std::string>(run().value()), "unset");
}

TEST_F(SidecarTest, StandardInputIsEmpty) {
  // cat returns only at end of file, so an inherited terminal or an open pipe would hold the
  // script before it prints done.
  script("lumenary-watch", "cat; echo done\n");
  EXPECT_EQ(std::get<std::string>(run().value()), "done\n");
}

struct LookupCase {
  const char* name;
  // Where two files are listed, the less preferred one comes first, so order of creation cannot
  // explain a pass.
  std::vector<const char*> present;
  const char* used;  // null: none found
};

// WithParamInterface only adds the parameter; SidecarTest already supplies the testing::Test base.
class SidecarLookupTest : public SidecarTest, public ::testing::WithParamInterface<LookupCase> {};

TEST_P(SidecarLookupTest, TakesTheFirstNameInOrder) {
  // Each script prints its own name, so the output tells which of them ran.
  for (const char* name : GetParam().present) script(name, std::string("printf ") + name + "\n");
  auto outcome = run();
  if (GetParam().used) {
    ASSERT_TRUE(outcome.ok()) << outcome.failure();
    EXPECT_EQ(std::get<std::string>(outcome.value()), GetParam().used);
  } else {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure(), "watcher sidecar not found next to " + dir_.path().string());
  }
}

// Neighbouring pairs pin the full order: plain, aarch64, x86_64, universal. The last case holds
// only lumenary-watcher, so a name that merely begins with lumenary-watch must not match.
INSTANTIATE_TEST_SUITE_P(
    Order, SidecarLookupTest,
    ::testing::Values(
        LookupCase{"PlainBeforeArchitecture",
                   {"lumenary-watch-aarch64-apple-darwin", "lumenary-watch"},
                   "lumenary-watch"},
        LookupCase{"ArmBeforeIntel",
                   {"lumenary-watch-x86_64-apple-darwin", "lumenary-watch-aarch64-apple-darwin"},
                   "lumenary-watch-aarch64-apple-darwin"},
        LookupCase{"IntelBeforeUniversal",
                   {"lumenary-watch-universal-apple-darwin", "lumenary-watch-x86_64-apple-darwin"},
                   "lumenary-watch-x86_64-apple-darwin"},
        LookupCase{"UniversalAlone",
                   {"lumenary-watch-universal-apple-darwin"},
                   "lumenary-watch-universal-apple-darwin"},
        LookupCase{"None", {"lumenary-watcher"}, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SidecarTest, ADanglingLinkIsNotASidecar) {
  // The directory entry exists but its target does not, so the lookup has to follow the link and
  // move on to a later name.
  std::filesystem::create_symlink(dir_.path() / "gone", dir_.path() / "lumenary-watch");
  script("lumenary-watch-universal-apple-darwin", "printf universal\n");
  EXPECT_EQ(std::get<std::string>(run().value()), "universal");
}

TEST_F(SidecarTest, ASidecarThatCannotStartIsReported) {
  script("lumenary-watch", "echo never\n", 0600);
  auto outcome = run();
  ASSERT_FALSE(outcome.ok());
  // rfind with position 0 is a prefix test, which leaves the rest of the message open.
  EXPECT_EQ(outcome.failure().rfind("failed to run watcher sidecar: Permission denied", 0), 0u)
      << outcome.failure();
}

TEST(SidecarPathTest, AnExecutableWithoutDirectoryIsReported) {
  EXPECT_EQ(run_sidecar("", "watch", "--status").failure(), "executable has no parent directory");
}

struct CredentialCase {
  const char* name;
  const char* existing;
  const char* expected;
};

class CredentialTextTest : public ::testing::TestWithParam<CredentialCase> {};

TEST_P(CredentialTextTest, ReplacesTheTokenLineAndKeepsTheRest) {
  EXPECT_EQ(credential_file_text(GetParam().existing, "NEW"), GetParam().expected);
}

// A line is dropped when, after leading blanks, it starts with LUMENARY_TOKEN= in exactly that
// case; the new line always goes last. LUMENARY_TOKENS=1 stays because an S stands where the
// equals sign must be.
INSTANTIATE_TEST_SUITE_P(
    Lines, CredentialTextTest,
    ::testing::Values(
        CredentialCase{"Empty", "", "LUMENARY_TOKEN=NEW\n"},
        CredentialCase{"IndentedOldLineDropped", "A=1\n  LUMENARY_TOKEN=old\nB=2\n",
                       "A=1\nB=2\nLUMENARY_TOKEN=NEW\n"},
        CredentialCase{"EveryOldLineDropped", "LUMENARY_TOKEN=a\nX=1\n\tLUMENARY_TOKEN=b",
                       "X=1\nLUMENARY_TOKEN=NEW\n"},
        CredentialCase{"LongerKeyAndLowerCaseKept", "LUMENARY_TOKENS=1\nlumenary_token=2\n",
                       "LUMENARY_TOKENS=1\nlumenary_token=2\nLUMENARY_TOKEN=NEW\n"},
        CredentialCase{"KeyWithoutEqualsKept", "LUMENARY_TOKEN\n",
                       "LUMENARY_TOKEN\nLUMENARY_TOKEN=NEW\n"},
        CredentialCase{"CarriageReturnsDropped", "A=1\r\nB=2\r\n",
                       "A=1\nB=2\nLUMENARY_TOKEN=NEW\n"},
        CredentialCase{"BlankLinesKept", "A=1\n\n\nB=2", "A=1\n\n\nB=2\nLUMENARY_TOKEN=NEW\n"},
        CredentialCase{"NoFinalLineFeed", "A=1", "A=1\nLUMENARY_TOKEN=NEW\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DaemonCredentialTest, WritesAPrivateFileAndKeepsItPrivate) {
  TempHome home;
  ASSERT_TRUE(store_daemon_credential(home.provider(), "lmn_1").ok());
  EXPECT_EQ(home.read(".lumenary/.env"), "LUMENARY_TOKEN=lmn_1\n");
  EXPECT_EQ(home.mode(".lumenary/.env"), 0600u);
  ::chmod((home.path() / ".lumenary/.env").c_str(), 0644);
  // Between the two stores the mode is set to 0644 and the text gets CRLF endings; the second
  // store must end with 0600 and plain line feeds.
  home.write(".lumenary/.env", "A=1\r\nLUMENARY_TOKEN=lmn_1\r\n");
  ASSERT_TRUE(store_daemon_credential(home.provider(), "lmn_2").ok());
  EXPECT_EQ(home.read(".lumenary/.env"), "A=1\nLUMENARY_TOKEN=lmn_2\n");
  EXPECT_EQ(home.mode(".lumenary/.env"), 0600u);
}

TEST(DaemonCredentialTest, AnUnreadableFileCountsAsEmpty) {
  TempHome home;
  // 0xFF makes the text invalid UTF-8, so all of it is discarded, the A= line included, and the
  // store still succeeds.
  home.write(".lumenary/.env", "A=\xFF\n");
  ASSERT_TRUE(store_daemon_credential(home.provider(), "t").ok());
  EXPECT_EQ(home.read(".lumenary/.env"), "LUMENARY_TOKEN=t\n");
}

TEST(DaemonCredentialTest, RefusesATokenWithALineBreak) {
  TempHome home;
  home.write(".lumenary/.env", "A=1\n");
  // Written as it stands, this token would add a second line that sets another variable. The
  // refusal must also leave the old file as it was.
  auto outcome = store_daemon_credential(home.provider(), "t\nLUMENARY_MEMORY_URL=x");
  EXPECT_FALSE(outcome.ok());
  EXPECT_EQ(home.read(".lumenary/.env"), "A=1\n");
}

TEST(DaemonCredentialTest, MissingHomeIsReported) {
  auto outcome =
      store_daemon_credential([] { return std::optional<std::filesystem::path>(); }, "t");
  EXPECT_EQ(outcome.failure(), "Could not find home directory");
}

}  // namespace
}  // namespace lumenary
