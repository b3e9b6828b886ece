// The ingest core: stores a user's memory sessions idempotently, keyed by
// (user, source, the conversation's id where it came from). The same session
// stored twice changes nothing; a known session whose title or messages
// changed is replaced and marked for digestion again.
//
// Used by the export upload (on the memory worker thread, its own connection)
// and by agent syncs. Not thread-safe per Database: call it on the thread that
// owns the connection it is given.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "storage/database.h"
#include "storage/store.h"

namespace lumenary::server {

struct IngestCounts {
  int64_t inserted = 0;
  int64_t updated = 0;
  int64_t unchanged = 0;
  int64_t skipped = 0;  // sessions without an id or without any readable message
};

// Streams sessions into the store one at a time; the caller groups calls into
// transactions (large imports commit in batches so the I/O thread never waits
// long on the write lock).
class SessionWriter {
 public:
  SessionWriter(Database& db, std::string user_id, std::string source, int64_t now);
  ~SessionWriter();
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;

  void write(const MemorySession& session);
  const IngestCounts& counts() const { return counts_; }

 private:
  struct Statements;
  Database& db_;
  std::string user_id_;
  std::string source_;
  int64_t now_;
  IngestCounts counts_;
  std::unique_ptr<Statements> statements_;
};

// Stores a whole set of sessions in one transaction and answers the counts.
// This is the entry point for small ingests (an agent's POST of sessions).
IngestCounts ingestSessions(Database& db, const std::string& user_id, const std::string& source,
                            const std::vector<MemorySession>& sessions, int64_t now);

// Stable digest of what a session says (title, roles, texts, times); equal
// hashes mean an import brought nothing new.
std::string sessionContentHash(const MemorySession& session);

}  // namespace lumenary::server
