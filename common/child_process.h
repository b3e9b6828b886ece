// Child processes started with an argument vector, never through a shell.
//
// Every child gets exactly three descriptors: standard input from /dev/null
// and standard output and error as asked; everything else this process has
// open (libcurl's sockets, pipes of other children, the listener) is closed
// in the child, whether or not it was marked close-on-exec. `run_child`
// blocks its calling thread until the child ends or a stop signal is raised;
// a stopped child is sent SIGTERM and, after a grace period, SIGKILL. Safe to
// call from any thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "stop_signal.h"

namespace lumenary {

struct ChildSpec {
  std::vector<std::string> argv;  // argv[0] is the program
  // "NAME=value" entries that replace same-named variables of our environment.
  std::vector<std::string> environment_overrides;
  bool search_path = false;  // look argv[0] up in PATH
  bool new_session = false;  // own session: no terminal, outside our process group
  // Descriptors to become standard output and error; -1 keeps ours.
  int stdout_fd = -1;
  int stderr_fd = -1;
  // When not empty: standard output and error append to this file (created 0600).
  std::string output_path;
};

struct SpawnedChild {
  pid_t pid = -1;
  int error = 0;  // errno when the child could not be started
  bool started() const { return pid > 0; }
};

SpawnedChild spawn_child(const ChildSpec& spec);

struct ChildRun {
  bool started = false;
  int error = 0;          // errno when it could not be started or waited for
  bool exited = false;    // ended by exit (else by a signal)
  int exit_code = -1;     // when exited
  int signal_number = 0;  // when ended by a signal
  bool stopped = false;   // ended because the stop signal was raised
  std::string out;        // standard output (and error when merged, in arrival order)
  std::string err;        // standard error when not merged
  bool succeeded() const { return started && exited && exit_code == 0 && !stopped; }
};

inline constexpr std::chrono::milliseconds kChildStopGrace{1000};

// Runs the child to its end collecting its output. The spec's descriptor
// fields are ignored (the output is captured).
ChildRun run_child(const ChildSpec& spec, bool merge_output, const StopSignal* stop = nullptr,
                   std::chrono::milliseconds grace = kChildStopGrace);

// Collects the child's exit status on a background thread (no zombie is left).
void reap_in_background(pid_t pid);

// SIGTERM, up to `grace` for the child to end, then SIGKILL; always reaps.
void terminate_child(pid_t pid, std::chrono::milliseconds grace = kChildStopGrace);

}  // namespace lumenary
