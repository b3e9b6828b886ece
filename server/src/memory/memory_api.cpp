#include "memory/memory_api.h"

#include <nlohmann/json.hpp>

#include "http/http_util.h"
#include "http/json_response.h"
#include "memory/export_parser.h"
#include "memory/memory_service.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

constexpr size_t kMaxRuleBytes = 2000;
constexpr int64_t kProfileEntities = 50;

Response refusal(int status, const std::string& message, const std::string& code) {
  return jsonResponse(status, json{{"error", message}, {"code", code}});
}

int64_t countOf(Database& db, const char* sql, const std::string& user_id) {
  Statement s = db.prepare(sql);
  s.bind(1, user_id);
  return s.step() ? s.integer(0) : 0;
}

std::string trimmed(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n");
  if (begin == std::string::npos) return {};
  size_t end = text.find_last_not_of(" \t\r\n");
  return text.substr(begin, end - begin + 1);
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
  const bool busy = memory != nullptr && memory->digesting(user_id);
  const bool ready = conversations > 0 && digested == conversations && !busy;
  return jsonResponse(200, json{{"profile", json{{"ready", ready},
                                                 {"stats", json{{"conversations", conversations},
                                                                {"digested", digested},
                                                                {"entities", entity_count},
                                                                {"sources", sources}}},
                                                 {"entities", entities}}}});
}

Response addCorrection(Store& store, const std::string& user_id, const std::string& body,
                       int64_t now) {
  json value = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (!value.is_object()) return refusal(400, "Request body is not a JSON object", "INVALID_JSON");
  auto rule_it = value.find("rule");
  const std::string rule =
      rule_it != value.end() && rule_it->is_string() ? trimmed(rule_it->get<std::string>()) : "";
  if (rule.empty()) return refusal(400, "Write the rule you want enforced.", "INVALID_REQUEST");
  if (rule.size() > kMaxRuleBytes) {
    return refusal(400, "That rule is too long — keep it under 2,000 characters.",
                   "INVALID_REQUEST");
  }
  std::optional<std::string> reason;
  auto reason_it = value.find("reason");
  if (reason_it != value.end() && reason_it->is_string()) {
    std::string text = trimmed(reason_it->get<std::string>());
    if (!text.empty()) reason = text.substr(0, kMaxRuleBytes);
  }
  // The same rule taught twice is enforced once.
  for (const EnforcedRule& existing : store.enforcedRules(user_id)) {
    if (existing.rule == rule) {
      return jsonResponse(200,
                          json{{"ok", true}, {"rule", json{{"id", existing.id}, {"rule", rule}}}});
    }
  }
  EnforcedRule added = store.addEnforcedRule(user_id, rule, reason, "manual", now);
  return jsonResponse(200,
                      json{{"ok", true}, {"rule", json{{"id", added.id}, {"rule", added.rule}}}});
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
    if (end != nullptr && *end == '\0' && declared > kUploadLimitBytes) {
      check.refusal = refusal(413, "That export is larger than 200 MB, the most one upload takes.",
                              "PAYLOAD_TOO_LARGE");
    }
  }
  return check;
}

}  // namespace lumenary::server
