// Child processes: only descriptors 0, 1, 2 cross into the child, output is
// captured, and a stop signal ends a child promptly (TERM, then KILL).
#include "child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace lumenary {
namespace {

using namespace std::chrono_literals;

ChildSpec shell_command(const std::string& script) {
  ChildSpec spec;
  spec.argv = {"/bin/sh", "-c", script};
  return spec;
}

// Signal 0 delivers nothing and only checks the pid. An exited child that nobody has reaped still
// counts as existing, so false also means it was waited for.
bool process_exists(pid_t pid) { return ::kill(pid, 0) == 0; }

TEST(ChildProcess, ChildSeesOnlyStandardDescriptors) {
  // Descriptors without close-on-exec, as libcurl's sockets are.
  const int plain_file = ::open("/dev/null", O_RDONLY);
  const int plain_socket = ::socket(AF_INET, SOCK_STREAM, 0);
  // A number below 3 would be one of the three the child may keep, and the test would then prove
  // nothing.
  ASSERT_GE(plain_file, 3);
  ASSERT_GE(plain_socket, 3);
  // `ls` runs in the shell's child and lists the shell's own descriptors. No
  // pipeline: the shell would hold its pipes' descriptors while `ls` looks.
  const ChildRun run = run_child(shell_command("ls /proc/$$/fd"), false);
  ::close(plain_file);
  ::close(plain_socket);
  ASSERT_TRUE(run.succeeded()) << run.err;
  EXPECT_EQ(run.out, "0\n1\n2\n");
}

TEST(ChildProcess, DetachedChildSeesOnlyStandardDescriptors) {
  char pattern[] = "/tmp/lumenary-fds-XXXXXX";
  const int log = ::mkstemp(pattern);
  ASSERT_GE(log, 0);
  ::close(log);
  const int plain_file = ::open("/dev/null", O_RDONLY);
  ChildSpec spec = shell_command("ls /proc/$$/fd");
  // Nothing captures this child's output for the test, so the listing goes to a file that is read
  // back afterwards.
  spec.output_path = pattern;
  spec.new_session = true;
  const SpawnedChild child = spawn_child(spec);
  ::close(plain_file);
  ASSERT_TRUE(child.started());
  int status = 0;
  // Waiting first makes sure the listing is complete before it is read, and reaps the child.
  ASSERT_EQ(::waitpid(child.pid, &status, 0), child.pid);
  char buffer[64] = {};
  const int fd = ::open(pattern, O_RDONLY);
  const ssize_t count = ::read(fd, buffer, sizeof(buffer) - 1);
  ::close(fd);
  ::unlink(pattern);
  // A failed read gives -1, which as a string length would become a huge number; it is taken as 0,
  // so the comparison fails plainly.
  EXPECT_EQ(std::string(buffer, count > 0 ? count : 0), "0\n1\n2\n");
}

TEST(ChildProcess, CapturesOutputsSeparatelyOrMerged) {
  const ChildRun separate = run_child(shell_command("printf out; printf err >&2; exit 3"), false);
  EXPECT_TRUE(separate.started);
  EXPECT_TRUE(separate.exited);
  // A non-zero exit still counts as started and exited; only succeeded() tells it apart.
  EXPECT_EQ(separate.exit_code, 3);
  EXPECT_EQ(separate.out, "out");
  EXPECT_EQ(separate.err, "err");

  const ChildRun merged = run_child(shell_command("printf a; printf b >&2; printf c"), true);
  EXPECT_TRUE(merged.succeeded());
  // The letters alternate between the two outputs, so "abc" needs one shared stream. Two captures
  // joined afterwards would give "acb".
  EXPECT_EQ(merged.out, "abc");
}

TEST(ChildProcess, EnvironmentOverridesReplaceInheritedValues) {
  ::setenv("LUMENARY_CHILD_TEST", "old", 1);
  // The shell expands the variable itself, so the printed text is the value that reached the
  // child's environment.
  ChildSpec spec = shell_command("printf '%s' \"$LUMENARY_CHILD_TEST\"");
  spec.environment_overrides = {"LUMENARY_CHILD_TEST=new"};
  EXPECT_EQ(run_child(spec, false).out, "new");
  ::unsetenv("LUMENARY_CHILD_TEST");
}

TEST(ChildProcess, MissingProgramIsNotStarted) {
  ChildSpec spec;
  spec.argv = {"/nonexistent/lumenary-program"};
  const ChildRun run = run_child(spec, false);
  EXPECT_FALSE(run.started);
  // A failed start is reported through `error` as an errno value, not as an exit code of the
  // child.
  EXPECT_EQ(run.error, ENOENT);
}

TEST(ChildProcess, StandardInputIsEmpty) {
  // `cat` copies its input until end of file, so "done" alone shows that the input ended at once
  // without any bytes.
  const ChildRun run = run_child(shell_command("cat; printf done"), false);
  EXPECT_EQ(run.out, "done");
}

TEST(ChildProcess, ChildThatEndsWhileAGrandchildHoldsItsOutputIsNotWaitedForever) {
  const auto started = std::chrono::steady_clock::now();
  // The background sleep inherits the shell's output and keeps it open for 30 seconds after the
  // shell has exited. Waiting for end of file would take that long and break the 10-second limit
  // below.
  const ChildRun run = run_child(shell_command("printf x; (sleep 30 &) ; exit 0"), false);
  EXPECT_TRUE(run.succeeded());
  EXPECT_EQ(run.out, "x");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

struct StopCase {
  const char* name;
  const char* script;
};

class ChildStop : public ::testing::TestWithParam<StopCase> {};

TEST_P(ChildStop, StopSignalEndsTheChildPromptly) {
  StopSignal stop;
  // The child reports its pid first so the test can check it is gone.
  ChildRun run;
  // The thread writes `run` and the test reads it only after join(), so it needs no lock.
  std::thread runner(
      [&] { run = run_child(shell_command(GetParam().script), false, &stop, 300ms); });
  // Gives the shell time to print its pid and set its trap; a stop that came earlier would not
  // exercise the case.
  std::this_thread::sleep_for(200ms);
  const auto raised = std::chrono::steady_clock::now();
  stop.raise();
  runner.join();
  EXPECT_LT(std::chrono::steady_clock::now() - raised, 3s);
  EXPECT_TRUE(run.started);
  EXPECT_TRUE(run.stopped);
  EXPECT_FALSE(run.succeeded());
  const pid_t pid = static_cast<pid_t>(std::atol(run.out.c_str()));
  // atol gives 0 when no pid was captured. The check is skipped then, since kill(0, 0) addresses
  // the test's own process group and would succeed.
  if (pid > 0) EXPECT_FALSE(process_exists(pid)) << pid;
}

// `exec` lets sleep take over the shell's pid, so the printed pid is the sleeping process. The
// second script ignores TERM and loops forever, so only KILL can end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, ChildStop,
    ::testing::Values(StopCase{"Sleeping", "echo $$; exec sleep 30"},
                      StopCase{"IgnoresTerm",
                               "trap '' TERM; echo $$; while :; do sleep 0.05; done"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChildProcess, AlreadyRaisedStopEndsAtOnce) {
  StopSignal stop;
  stop.raise();
  // The signal is up before the child exists, so run_child must notice a state that is already
  // set, not just a change while it waits.
  const ChildRun run = run_child(shell_command("sleep 30"), false, &stop, 200ms);
  EXPECT_TRUE(run.stopped);
}

TEST(StopSignal, WaitForSeesARaiseFromAnotherThread) {
  StopSignal stop;
  EXPECT_FALSE(stop.wait_for(10ms));
  std::thread raiser([&] {
    std::this_thread::sleep_for(50ms);
    stop.raise();
  });
  // Returns after about 50 ms; the 5 seconds are only an upper limit for a slow machine.
  EXPECT_TRUE(stop.wait_for(5s));
  raiser.join();
  EXPECT_TRUE(stop.raised());
}

}  // namespace
}  // namespace lumenary
