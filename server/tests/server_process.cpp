/*
 * Starts the server as a child process and learns its port by reading the child's standard output
 * through a pipe until the first line is complete. The constructor returns only once the port is
 * known, so a test can connect at once. The destructor ends and reaps the child through stop,
 * unless a test has already done so.
 */
#include "server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>

extern char** environ;

namespace lumenary::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumenary-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so the pattern must be writable and afterwards holds the
  // real path.
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, as a destructor must not throw.
  std::filesystem::remove_all(path_, ec);
}

ServerProcess::ServerProcess(const std::filesystem::path& data_dir,
                             std::vector<std::string> extra_args) {
  // Port 0 lets the system pick a free port. Extra arguments come last.
  std::vector<std::string> args = {
      LUMENARY_SERVER_EXECUTABLE, "serve",       "--port", "0", "--data-dir",
      data_dir.string(),          "--log-level", "warn"};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  // These pointers refer into args, which must stay unchanged until the spawn.
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  int out[2];
  // O_CLOEXEC keeps both pipe ends out of the child; the copy made by dup2 stays open there.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  int rc = ::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw std::runtime_error("could not start the server");
  }
  // The first line names the bound port.
  std::string line;
  while (line.find('\n') == std::string::npos) {
    pollfd p{out[0], POLLIN, 0};
    // Waits at most 15 seconds for each piece of output.
    if (::poll(&p, 1, 15000) <= 0) break;
    char buffer[256];
    ssize_t n = ::read(out[0], buffer, sizeof buffer);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
  }
  ::close(out[0]);
  const std::string marker = "listening on http://127.0.0.1:";
  size_t at = line.find(marker);
  if (at == std::string::npos) {
    // The destructor does not run when a constructor throws, so the child is ended here.
    stop(SIGKILL);
    throw std::runtime_error("the server did not report its port: " + line);
  }
  port_ = static_cast<uint16_t>(std::stoi(line.substr(at + marker.size())));
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0) stop(SIGTERM);
}

int ServerProcess::stop(int signal_number) {
  // Makes a second call harmless. It also keeps -1 away from kill, which would signal every
  // process it may.
  if (pid_ <= 0) return 0;
  ::kill(pid_, signal_number);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  pid_ = -1;
  return status;
}

}  // namespace lumenary::testing
