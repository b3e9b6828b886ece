/*
 * Reports how much of a user's memory is stored and digested, and vets an export upload from its
 * head alone. memoryProfile takes its counts and lists from the database, then asks the
 * MemoryService whether a digestion pass is pending, which the tables alone cannot show.
 * checkUpload looks at the source name and the declared length and leaves any refusal for its
 * caller to send. registerMemoryRoutes ties the profile and ingest handlers to one store and one
 * service.
 */
#include "memory/memory_api.h"

#include <nlohmann/json.hpp>

#include "http/http_util.h"
#include "http/json_response.h"
#include "memory/agent_ingest.h"
#include "memory/export_parser.h"
#include "memory/memory_service.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

constexpr int64_t kProfileEntities = 50;

Response refusal(int status, const std::string& message, const std::string& code) {
  return jsonResponse(status, json{{"error", message}, {"code", code}});
}

// The query must take the user id as its one placeholder and give the count in its first column.
int64_t countOf(Database& db, const char* sql, const std::string& user_id) {
  Statement s = db.prepare(sql);
  s.bind(1, user_id);
  return s.step() ? s.integer(0) : 0;
}

}  // namespace

Response memoryProfile(Store& store, const MemoryService* memory, const std::string& user_id) {
  Database& db = store.database();
  const int64_t conversations =
      countOf(db, "SELECT COUNT(*) FROM memory_sessions WHERE user_id = ?", user_id);
  const int64_t digested = countOf(
      db, "SELECT COUNT(*) FROM memory_sessions WHERE user_id = ? AND digest IS NOT NULL", user_id);
  const int64_t entity_count =
      countOf(db, "SELECT COUNT(*) FROM memory_concepts WHERE user_id = ?", user_id);

  json sources = json::array();
  {
    Statement s = db.prepare(
        "SELECT source, COUNT(*) FROM memory_sessions WHERE user_id = ? GROUP BY source "
        "ORDER BY COUNT(*) DESC, source");
    s.bind(1, user_id);
    while (s.step()) sources.push_back(json{{"source", s.text(0)}, {"count", s.integer(1)}});
  }
  json entities = json::array();
  {
    // Ties on the session count are ordered by name, so the cut at kProfileEntities is repeatable.
    Statement s = db.prepare(
        "SELECT name, sessions FROM memory_concepts WHERE user_id = ? ORDER BY sessions DESC, "
        "name LIMIT ?");
    s.bind(1, user_id).bind(2, kProfileEntities);
    while (s.step()) {
      entities.push_back(
          json{{"name", s.text(0)},
               {"description", "Mentioned in " + std::to_string(s.integer(1)) + " conversations"}});
    }
  }
  // digest() commits the last digests before it rewrites the concepts, so the two counts can match
  // while the entities are still old; busy keeps ready false meanwhile. With 120 conversations and
  // 119 digested, or with no conversations, ready is false too.
  const bool busy = memory != nullptr && memory->digesting(user_id);
  const bool ready = conversations > 0 && digested == conversations && !busy;
  return jsonResponse(200, json{{"profile", json{{"ready", ready},
                                                 {"stats", json{{"conversations", conversations},
                                                                {"digested", digested},
                                                                {"entities", entity_count},
                                                                {"sources", sources}}},
                                                 {"entities", entities}}}});
}

UploadCheck checkUpload(const Request& request) {
  UploadCheck check;
  auto query = parseQuery(request.query);
  check.source = query["source"];
  if (!isExportSource(check.source)) {
    check.refusal = refusal(400, "source must be chatgpt or claude", "INVALID_REQUEST");
    return check;
  }
  const std::string length = request.header("content-length");
  if (!length.empty()) {
    char* end = nullptr;
    const unsigned long long declared = std::strtoull(length.c_str(), &end, 10);
    // The limit applies only if the whole value parses: "12abc" stops at the 'a' and passes here.
    // A number too large for the type is returned as its maximum, so it is refused.
    if (end != nullptr && *end == '\0' && declared > kUploadLimitBytes) {
      check.refusal = refusal(413, "That export is larger than 200 MB, the most one upload takes.",
                              "PAYLOAD_TOO_LARGE");
    }
  }
  return check;
}

// The handlers hold references to store and memory, so both must outlive the table.
void registerMemoryRoutes(RouteTable<User>& table, Store& store, MemoryService& memory,
                          Clock clock) {
  // The profile: what memory imported and how far it digested it.
  table.route("GET", "/me/profile", [&store, &memory](const User& user, auto&, auto&) {
    return memoryProfile(store, &memory, user.id);
  });
  table.mount("ingest", [&store, &memory, clock](const User& user, const Request& request,
                                                 const Segments& segments) {
    return ingestRoute(store.database(), &memory, user.id, request, segments, clock());
  });
}

}  // namespace lumenary::server
