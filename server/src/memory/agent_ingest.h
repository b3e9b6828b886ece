// POST /ingest/sessions: the coding-agent sessions the ingest agent
// (`lumenary-watch`) syncs from this machine. Each turn is named for good by
// its session id and the byte offset of its line in the session file, so a
// batch sent twice (its answer was lost) changes nothing, an update adds only
// the turns not stored yet, and a replace makes the stored turns exactly the
// ones sent (the file was rewritten). Stored through the ingest core, so the
// sessions count into the profile's sources and are digested and mined like
// imported ones. Single-threaded: runs on the I/O thread's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/http_types.h"
#include "memory/ingest.h"
#include "storage/database.h"

namespace lumenary::server {

class MemoryService;

struct AgentTurn {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::optional<int64_t> created_at;  // milliseconds; none when the file gave no readable time
  int64_t offset = 0;
};

struct AgentSession {
  std::string id;
  bool update = false;
  bool replace = false;
  std::vector<AgentTurn> turns;
};

struct AgentBatch {
  std::string source;  // "claude_code" or "codex"
  std::string device;  // the sending agent's install id; may be empty
  std::vector<AgentSession> sessions;
};

// The batch a request body describes, or why it cannot be taken (a message
// for the 400 answer).
struct AgentBatchParse {
  std::optional<AgentBatch> batch;
  std::string error;
};
AgentBatchParse parseAgentBatch(const std::string& body);

// Merges the batch into the user's stored sessions in one transaction.
IngestCounts storeAgentSessions(Database& db, const std::string& user_id, const AgentBatch& batch,
                                int64_t now);

// The whole operation: 200 {source, inserted, updated, unchanged, skipped}
// or 400 with the reason. A batch that changed anything tells `memory`
// (when there is one), which digests the sessions and mines the rules.
Response ingestAgentSessions(Database& db, MemoryService* memory, const std::string& user_id,
                             const std::string& body, int64_t now);

// The signed-in operations under /ingest/ answered outside the network
// layer's streamed upload: POST /ingest/sessions.
Response ingestRoute(Database& db, MemoryService* memory, const std::string& user_id,
                     const Request& request, const std::vector<std::string>& segments, int64_t now);

}  // namespace lumenary::server
