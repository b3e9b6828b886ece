// Devices: the machines that sync sessions into a user's memory. The local
// API registers the machine it runs on; the ingest agent registers and
// heartbeats the machines it runs on. Every user with devices has exactly one
// primary device. Single-threaded, on the store's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.h"

namespace lumenary::server {

struct DeviceRecord {
  std::string id;
  std::string user_id;
  std::string install_id;
  std::string name;         // as the machine reports itself
  std::string custom_name;  // the user's name for it; empty when unset
  std::string platform;
  std::optional<std::string> model;
  bool is_primary = false;
  std::optional<int64_t> last_seen_at;
  int64_t created_at = 0;
};

struct DeviceReport {
  std::string install_id;
  std::string name;
  std::string platform;
  std::optional<std::string> model;
};

class DeviceStore {
 public:
  explicit DeviceStore(Database& db) : db_(db) {}

  // Adds the machine to the user's devices, or refreshes what it reports and
  // when it was last seen. The user's first device becomes primary.
  DeviceRecord registerDevice(const std::string& user_id, const DeviceReport& report, int64_t now);
  // Stamps a registered machine as seen now; false when the user has no
  // device with this install id.
  bool heartbeat(const std::string& user_id, const std::string& install_id, int64_t now);
  // In registration order.
  std::vector<DeviceRecord> devices(const std::string& user_id);
  // False when the user has no such device. An empty name clears the custom name.
  bool rename(const std::string& user_id, const std::string& device_id, const std::string& name);
  // False (and nothing changed) when the user has no such device.
  bool makePrimary(const std::string& user_id, const std::string& device_id);

 private:
  Database& db_;
};

}  // namespace lumenary::server
