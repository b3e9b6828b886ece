/*
 * Prepares the data directory and raises the database to the last version in the step list. The
 * whole list is checked before the schema is touched, then each version above the stored one is
 * applied in turn.
 */
#include "storage/migrations.h"

#include <sys/stat.h>

#include <string>
#include <system_error>

namespace lumenary::server {
namespace fs = std::filesystem;

fs::path databaseFile(const fs::path& data_dir) {
  std::error_code ec;
  fs::create_directories(data_dir, ec);
  if (ec) throw DatabaseError("cannot create data directory " + data_dir.string());
  ::chmod(data_dir.c_str(), 0700);
  return data_dir / "lumenary.db";
}

void migrate(Database& db, const std::vector<SchemaStep>& steps) {
  int64_t version = 0;
  {
    Statement s = db.prepare("PRAGMA user_version");
    if (s.step()) version = s.integer(0);
  }
  int64_t latest = 0;
  for (const SchemaStep& step : steps) {
    // Versions may repeat but not fall or skip: 1, 1, 2 passes, while 1, 3 throws at 3.
    if (step.version < latest || step.version > latest + 1) {
      throw DatabaseError("the schema steps are out of order at version " +
                          std::to_string(step.version));
    }
    latest = step.version;
  }
  if (version > latest) {
    throw DatabaseError("the database was written by a newer version of Lumenary");
  }
  for (int64_t next = version + 1; next <= latest; ++next) {
    Transaction tx(db);
    for (const SchemaStep& step : steps) {
      if (step.version == next) db.exec(step.sql);
    }
    // Written in the same transaction as the steps, so a failed step leaves the old version and a
    // later start retries it.
    db.exec("PRAGMA user_version = " + std::to_string(next));
    tx.commit();
  }
}

}  // namespace lumenary::server
