// Persistence of builds: one row per build with its current status, and the
// numbered records of its work-event stream. Every save commits the row and
// its new records in one transaction, so a reader never sees a status that
// the log does not explain. Single-threaded: used on the server's I/O thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "builds/build_plan.h"
#include "storage/database.h"

namespace lumenary::server {

struct StoredBuildEvent {
  int64_t seq = 0;
  std::string type;
  std::string record;  // JSON text of the stream record
};

class BuildStore {
 public:
  explicit BuildStore(Database& db) : db_(db) {}

  void create(const BuildRecord& build, const std::vector<BuildEvent>& events);
  // Writes the build's row and appends its new records.
  void save(const BuildRecord& build, const std::vector<BuildEvent>& events);
  std::optional<BuildRecord> byId(const std::string& id);
  std::vector<BuildRecord> running();
  int64_t countForUser(const std::string& user_id);
  int64_t nextSeq(const std::string& build_id);
  std::vector<StoredBuildEvent> eventsAfter(const std::string& build_id, int64_t after_seq);

 private:
  void append(const std::string& build_id, const std::vector<BuildEvent>& events, int64_t now);
  Database& db_;
};

}  // namespace lumenary::server
