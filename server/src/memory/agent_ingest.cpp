/*
 * Takes a batch of coding-agent sessions from JSON to the database. The whole body is parsed
 * first, and one bad turn refuses the batch before anything is stored. storeAgentSessions then
 * loads each session's stored turns, lays the sent ones over them by offset and hands the result
 * to SessionWriter, all under one transaction. The memory service is told after that, and only if
 * something was inserted or updated.
 */
#include "memory/agent_ingest.h"

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>

#include "base/title.h"
#include "http/json_response.h"
#include "memory/export_parser.h"
#include "memory/memory_service.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

constexpr size_t kMaxIdBytes = 512;

// Optional booleans: absent or null reads as false.
bool readFlag(const json& object, const char* name, bool& out) {
  auto it = object.find(name);
  if (it == object.end() || it->is_null()) {
    out = false;
    return true;
  }
  // Nothing is converted: 1 or "true" is refused.
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// Why the turn cannot be taken, or empty when it was read into `turn`.
std::string readTurn(const json& value, AgentTurn& turn) {
  if (!value.is_object()) return "each turn must be an object";
  auto role = value.find("role");
  if (role == value.end() || !role->is_string() || (*role != "user" && *role != "assistant")) {
    return "a turn's role must be \"user\" or \"assistant\"";
  }
  auto text = value.find("text");
  if (text == value.end() || !text->is_string()) return "a turn's text must be a string";
  auto offset = value.find("offset");
  // 3.0 is refused because JSON parsing makes it a floating-point value. A whole number above the
  // int64_t range turns negative in the conversion and is refused by the same test as -1.
  if (offset == value.end() || !offset->is_number_integer() || offset->get<int64_t>() < 0) {
    return "a turn's offset must be a whole number of zero or more";
  }
  auto timestamp = value.find("timestamp");
  if (timestamp != value.end() && !timestamp->is_null() && !timestamp->is_string()) {
    return "a turn's timestamp must be a date-time text";
  }
  // Filled only after all checks have passed, so a refused turn leaves `turn` as it was.
  turn.role = role->get<std::string>();
  turn.text = text->get<std::string>();
  turn.offset = offset->get<int64_t>();
  // The file's own time text; one that cannot be read leaves the turn undated.
  if (timestamp != value.end() && timestamp->is_string()) {
    turn.created_at = parseIsoTimestamp(timestamp->get<std::string>());
  }
  return {};
}

// Returns the first problem found, or an empty text on success. After a problem `session` may be
// partly filled, so the caller has to drop it.
std::string readSession(const json& value, AgentSession& session) {
  if (!value.is_object()) return "each session must be an object";
  auto id = value.find("id");
  if (id == value.end() || !id->is_string() || id->get<std::string>().empty()) {
    return "each session needs an id";
  }
  // Counts bytes, not characters, so an id outside ASCII reaches the limit with fewer characters.
  if (id->get<std::string>().size() > kMaxIdBytes) return "a session id is too long";
  session.id = id->get<std::string>();
  if (!readFlag(value, "update", session.update)) return "a session's update must be true or false";
  if (!readFlag(value, "replace", session.replace)) {
    return "a session's replace must be true or false";
  }
  auto turns = value.find("turns");
  if (turns == value.end() || !turns->is_array()) return "a session's turns must be a list";
  for (const json& item : *turns) {
    AgentTurn turn;
    if (std::string problem = readTurn(item, turn); !problem.empty()) return problem;
    session.turns.push_back(std::move(turn));
  }
  return {};
}

// The turns stored for the session so far, by offset; turns without one
// (none are expected for these sources) keep their place in front.
struct StoredTurns {
  std::vector<MemoryMessage> unplaced;
  // Ordered by key, so walking it gives the turns in file order, whatever order they were sent in.
  std::map<int64_t, MemoryMessage> by_offset;
};

// A session not stored yet gives an empty result, so new and known sessions go through the same
// merge.
StoredTurns storedTurns(Database& db, const std::string& user_id, const std::string& source,
                        const std::string& external_id) {
  StoredTurns stored;
  Statement s = db.prepare(
      "SELECT m.role, m.text, m.created_at, m.source_offset FROM memory_messages m "
      "JOIN memory_sessions s ON s.id = m.session_id WHERE s.user_id = ? AND s.source = ? AND "
      "s.external_id = ? ORDER BY m.position");
  // An external id is looked up only within one user and one source, so equal ids elsewhere are
  // not mixed in.
  s.bind(1, user_id).bind(2, source).bind(3, external_id);
  while (s.step()) {
    MemoryMessage message{s.text(0), s.text(1), s.optionalInteger(2), s.optionalInteger(3)};
    if (message.offset) {
      stored.by_offset[*message.offset] = std::move(message);
    } else {
      stored.unplaced.push_back(std::move(message));
    }
  }
  return stored;
}

// With offsets 0 and 120 stored and 120 and 300 sent, the result holds 0 as stored, then 120 and
// 300 as sent. With replace set it holds only 120 and 300. If a batch names an offset twice, the
// later turn wins.
MemorySession mergedSession(StoredTurns stored, const AgentSession& sent) {
  if (sent.replace) stored = StoredTurns{};
  // The same offset names the same turn: what was sent last is what it says.
  for (const AgentTurn& turn : sent.turns) {
    stored.by_offset[turn.offset] =
        MemoryMessage{turn.role, turn.text, turn.created_at, turn.offset};
  }
  MemorySession session;
  session.external_id = sent.id;
  session.messages = std::move(stored.unplaced);
  for (auto& [offset, message] : stored.by_offset) session.messages.push_back(std::move(message));
  for (const MemoryMessage& message : session.messages) {
    // The title comes from the first user message that yields one; if titleFromMessage returns an
    // empty text, the next user message is tried.
    if (session.title.empty() && message.role == "user") {
      session.title = titleFromMessage(message.text);
    }
    if (!message.created_at) continue;
    // Zero means that no time has been seen yet. Turns dated 500, undated and 300 give created_at
    // 300 and, through max, updated_at 500.
    if (session.created_at == 0 || *message.created_at < session.created_at) {
      session.created_at = *message.created_at;
    }
    session.updated_at = std::max(session.updated_at, *message.created_at);
  }
  return session;
}

}  // namespace

AgentBatchParse parseAgentBatch(const std::string& body) {
  AgentBatchParse out;
  // The last argument makes a syntax error come back as a discarded value instead of an exception.
  // An empty body counts as {} and so fails at the source check, with INVALID_REQUEST and not
  // INVALID_JSON.
  json value = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    out.error = "Request body is not a JSON object";
    return out;
  }
  AgentBatch batch;
  auto source = value.find("source");
  if (source == value.end() || !source->is_string() ||
      (*source != "claude_code" && *source != "codex")) {
    out.error = "source must be claude_code or codex";
    return out;
  }
  batch.source = source->get<std::string>();
  auto device = value.find("device");
  if (device != value.end() && !device->is_null()) {
    if (!device->is_string()) {
      out.error = "device must be the agent's install id";
      return out;
    }
    batch.device = device->get<std::string>();
  }
  auto sessions = value.find("sessions");
  if (sessions == value.end() || !sessions->is_array()) {
    out.error = "sessions must be a list";
    return out;
  }
  for (const json& item : *sessions) {
    AgentSession session;
    if (std::string problem = readSession(item, session); !problem.empty()) {
      out.error = problem;
      return out;
    }
    batch.sessions.push_back(std::move(session));
  }
  // Set only here, after every session was read, so a caller can tell success by whether batch
  // holds a value.
  out.batch = std::move(batch);
  return out;
}

IngestCounts storeAgentSessions(Database& db, const std::string& user_id, const AgentBatch& batch,
                                int64_t now) {
  Transaction tx(db);
  SessionWriter writer(db, user_id, batch.source, now);
  for (const AgentSession& sent : batch.sessions) {
    // The writer is given the full session, earlier turns included, and not just the turns that
    // were sent.
    writer.write(mergedSession(storedTurns(db, user_id, batch.source, sent.id), sent));
  }
  IngestCounts counts = writer.counts();
  tx.commit();
  return counts;
}

Response ingestAgentSessions(Database& db, MemoryService* memory, const std::string& user_id,
                             const std::string& body, int64_t now) {
  AgentBatchParse parsed = parseAgentBatch(body);
  if (!parsed.batch) {
    // The code is chosen by the wording of the error, so this text must stay equal to the one in
    // parseAgentBatch.
    return jsonResponse(400, json{{"error", parsed.error},
                                  {"code", parsed.error == "Request body is not a JSON object"
                                               ? "INVALID_JSON"
                                               : "INVALID_REQUEST"}});
  }
  const IngestCounts counts = storeAgentSessions(db, user_id, *parsed.batch, now);
  // storeAgentSessions has committed by now, so the service can read the new turns. A batch sent
  // again that counts only as unchanged or skipped does not wake it.
  if (memory != nullptr && counts.inserted + counts.updated > 0) memory->memoryChanged(user_id);
  return jsonResponse(200, json{{"source", parsed.batch->source},
                                {"inserted", counts.inserted},
                                {"updated", counts.updated},
                                {"unchanged", counts.unchanged},
                                {"skipped", counts.skipped}});
}

Response ingestRoute(Database& db, MemoryService* memory, const std::string& user_id,
                     const Request& request, const std::vector<std::string>& segments,
                     int64_t now) {
  // segments[0] is not checked here; choosing this function for the right first segment is up to
  // the caller. A wrong method on the known path gives 405, and any other path gives 404.
  if (segments.size() == 2 && segments[1] == "sessions") {
    if (request.method != "POST") {
      return jsonResponse(405,
                          json{{"error", "Method not allowed"}, {"code", "METHOD_NOT_ALLOWED"}});
    }
    return ingestAgentSessions(db, memory, user_id, request.body, now);
  }
  return jsonResponse(404,
                      json{{"error", "No such operation: " + request.method + " " + request.path},
                           {"code", "NOT_FOUND"}});
}

}  // namespace lumenary::server
