/*
 * Starts programs with posix_spawn, collects what they print and reaps them. `spawn_child` turns a
 * spec into descriptor, signal and environment settings and returns a pid. `run_child` builds on
 * it: it points the child at its own pipes, then loops over poll, pipe reads and a non-blocking
 * wait until the child ends. `terminate_child` and `reap_in_background` each wait for a pid, so
 * hand a pid to just one of them.
 */
#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace lumenary {

namespace {

// Copies our variables except those named by an override, then appends the overrides. With HOME=/a
// and PATH=/bin in our environment and an override HOME=/b, the result is PATH=/bin, HOME=/b. Two
// overrides of the same name are both kept.
std::vector<std::string> environment_with(const std::vector<std::string>& overrides) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    const std::string_view name = variable.substr(0, variable.find('='));
    bool replaced = false;
    for (const auto& override_entry : overrides) {
      if (std::string_view(override_entry).substr(0, override_entry.find('=')) == name) {
        replaced = true;
        break;
      }
    }
    if (!replaced) result.emplace_back(variable);
  }
  result.insert(result.end(), overrides.begin(), overrides.end());
  return result;
}

// The pointers lead into the strings' own buffers, so the vector must outlive the spawn call and
// stay unchanged. The closing null marks the end of the list for exec.
std::vector<char*> pointers_of(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (auto& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Closes whatever ends are still open when it leaves scope, which covers the early returns of
// `run_child`; -1 marks an end that is not open.
struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  // Returns 0 or the errno value. Only the read end is made non-blocking, because
  // `drain_available` reads until nothing is left; the child's end keeps blocking writes.
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = fds[0];
    write = fds[1];
    ::fcntl(read, F_SETFL, ::fcntl(read, F_GETFL) | O_NONBLOCK);
    return 0;
  }
  void close_write() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Non-blocking: returns false once the pipe reached its end.
bool drain_available(int fd, std::string& sink) {
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(fd, buffer, sizeof(buffer));
    if (count > 0) {
      sink.append(buffer, static_cast<size_t>(count));
      continue;
    }
    if (count == 0) return false;
    if (errno == EINTR) continue;
    // An empty pipe that is still open gives true; other read errors count as the end, so the
    // caller stops polling this descriptor.
    return errno == EAGAIN || errno == EWOULDBLOCK;
  }
}

void record_status(ChildRun& run, int status) {
  if (WIFEXITED(status)) {
    run.exited = true;
    run.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    run.signal_number = WTERMSIG(status);
  }
}

}  // namespace

SpawnedChild spawn_child(const ChildSpec& spec) {
  if (spec.argv.empty()) return {-1, EINVAL};
  std::vector<std::string> arguments = spec.argv;
  std::vector<std::string> environment = environment_with(spec.environment_overrides);
  auto argument_pointers = pointers_of(arguments);
  auto environment_pointers = pointers_of(environment);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  if (!spec.output_path.empty()) {
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, spec.output_path.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  } else {
    if (spec.stdout_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stdout_fd, 1);
    if (spec.stderr_fd >= 0) posix_spawn_file_actions_adddup2(&actions, spec.stderr_fd, 2);
  }
  // Nothing but 0, 1 and 2 crosses into the child.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  posix_spawnattr_setflags(&attributes, flags);
  sigset_t empty_mask;
  sigemptyset(&empty_mask);
  // A blocked-signal mask survives exec, so without this the child could start with SIGTERM
  // blocked by our thread.
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  sigset_t defaults;  // e.g. SIGPIPE, which the shell ignores
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);

  pid_t pid = -1;
  const int error = spec.search_path
                        ? ::posix_spawnp(&pid, argument_pointers[0], &actions, &attributes,
                                         argument_pointers.data(), environment_pointers.data())
                        : ::posix_spawn(&pid, argument_pointers[0], &actions, &attributes,
                                        argument_pointers.data(), environment_pointers.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (error != 0) return {-1, error};
  return {pid, 0};
}

ChildRun run_child(const ChildSpec& spec, bool merge_output, const StopSignal* stop,
                   std::chrono::milliseconds grace) {
  ChildRun run;
  Pipe out, err;
  if ((run.error = out.open()) != 0) return run;
  if (!merge_output && (run.error = err.open()) != 0) return run;
  ChildSpec piped = spec;
  piped.output_path.clear();
  piped.stdout_fd = out.write;
  piped.stderr_fd = merge_output ? out.write : err.write;
  const SpawnedChild child = spawn_child(piped);
  // Our copies of the write ends must go, or the reads would never see the end of the output.
  out.close_write();
  err.close_write();
  if (!child.started()) {
    run.error = child.error;
    return run;
  }
  run.started = true;

  bool out_open = true;
  bool err_open = !merge_output;
  int status = 0;
  for (;;) {
    if (stop != nullptr && stop->raised()) {
      terminate_child(child.pid, grace);
      run.stopped = true;
      return run;
    }
    pollfd entries[3];
    // An ended stream is left out of the list; with no entries at all, poll simply waits out its
    // 100 ms.
    nfds_t count = 0;
    if (out_open) entries[count++] = {out.read, POLLIN, 0};
    if (err_open) entries[count++] = {err.read, POLLIN, 0};
    if (stop != nullptr && stop->fd() >= 0) entries[count++] = {stop->fd(), POLLIN, 0};
    // A short timeout also notices a child that ended while a grandchild
    // still holds its output open.
    if (::poll(entries, count, 100) < 0 && errno != EINTR) {
      run.error = errno;
      terminate_child(child.pid, grace);
      return run;
    }
    if (out_open) out_open = drain_available(out.read, run.out);
    if (err_open) err_open = drain_available(err.read, merge_output ? run.out : run.err);
    const pid_t waited = ::waitpid(child.pid, &status, WNOHANG);
    if (waited == child.pid) {
      // The child may have written between the drain above and its exit, so what is still in the
      // pipe is read once more before returning.
      if (out_open) drain_available(out.read, run.out);
      if (err_open) drain_available(err.read, merge_output ? run.out : run.err);
      record_status(run, status);
      return run;
    }
    if (waited < 0 && errno != EINTR) {
      run.error = errno;
      return run;
    }
  }
}

void reap_in_background(pid_t pid) {
  if (pid <= 0) return;
  // This thread becomes the pid's waiter. It retries after an interrupted wait and ends on any
  // other result.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

void terminate_child(pid_t pid, std::chrono::milliseconds grace) {
  if (pid <= 0) return;
  int status = 0;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    // A child that ended is reaped here; an error other than an interruption means there is
    // nothing to wait for. With a grace of 0 the loop is skipped and SIGKILL follows at once.
    const pid_t waited = ::waitpid(pid, &status, WNOHANG);
    if (waited == pid || (waited < 0 && errno != EINTR)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace lumenary
