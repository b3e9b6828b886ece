// Runs `lumenary serve` as a child process on an ephemeral port with its own
// data directory, for tests that talk to it over HTTP.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace lumenary::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ServerProcess {
 public:
  ServerProcess(const std::filesystem::path& data_dir, std::vector<std::string> extra_args = {});
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  uint16_t port() const { return port_; }
  // Sends the signal and waits for the process; returns its wait status.
  int stop(int signal_number);

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

}  // namespace lumenary::testing
