// The machine `lumenary serve` runs on, as a device of the local account: a
// stable install id kept in the data directory and what the operating system
// says about the machine. Read once at start-up; plain data afterwards.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace lumenary::server {

struct MachineIdentity {
  std::string install_id;
  std::string name;                  // host name
  std::string platform;              // operating system and architecture, e.g. "Linux x86_64"
  std::optional<std::string> model;  // hardware model, when the system reports one
};

// Reads the install id from "install-id" in the data directory, creating it
// (atomically, mode 0600) on first use, and describes this machine. Nothing
// when the file can neither be read nor created.
std::optional<MachineIdentity> loadMachineIdentity(const std::filesystem::path& data_dir);

}  // namespace lumenary::server
