/*
 * Answers the requests that list, decide, add and remove a user's standing rules. The route table
 * calls handle, which picks a branch by path length and method; bodies pass through readRule and
 * decisions go to decide. Listing combines enforced and mined rules from the store and leaves out
 * open mined ones that an enforced rule already covers. Refusals are JSON bodies with `error` and
 * `code`.
 */
#include "rules/routes.h"

#include <nlohmann/json.hpp>
#include <set>

namespace lumenary::server::rules {
namespace {

using nlohmann::json;

constexpr size_t kMaxRuleChars = 500;

Response reply(int status, const json& body) {
  Response response;
  response.status = status;
  response.body = body.dump();
  return response;
}

Response failure(int status, const std::string& message, const std::string& code) {
  return reply(status, json{{"error", message}, {"code", code}});
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx: "é" is the
// two bytes 0xC3 0xA9 and counts as one.
size_t utf8Length(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The sessions a rule was seen in, one line each, for the profile's "why".
json evidenceSummary(const std::string& evidence_text) {
  json out = json::array();
  // Parsing without exceptions gives a discarded value on bad text. That is not an object, so the
  // list stays empty, as it does for the column default '[]'.
  json evidence = json::parse(evidence_text, nullptr, false);
  if (!evidence.is_object()) return out;
  std::set<std::string> seen;
  for (const json& c : evidence.value("corrections", json::array())) {
    if (!c.is_object() || !c.value("sessionId", json()).is_string()) continue;
    // The first usable correction of a session supplies its quote and later ones are skipped, so
    // three corrections from two sessions give two lines.
    if (!seen.insert(c["sessionId"].get<std::string>()).second) continue;
    out.push_back(json{{"sessionId", c["sessionId"]},
                       {"session", c.value("session", "")},
                       {"source", c.value("source", "")},
                       {"quote", c.value("quote", "")}});
  }
  return out;
}

json suggestionJson(const MinedRule& rule) {
  json out{{"id", rule.id}, {"rule", rule.rule}, {"occurrences", rule.occurrences}};
  if (!rule.reason.empty()) out["reason"] = rule.reason;
  if (!rule.quote.empty()) out["quote"] = rule.quote;
  out["evidence"] = evidenceSummary(rule.evidence);
  return out;
}

Response rulesResponse(Store& store, RuleMiner* miner, const User& user) {
  // Comes first so that a pass started here already shows as `mining` in this reply. Nothing waits
  // for it: the rules below are those stored so far.
  if (miner) miner->ensureFresh(user.id);
  json enforced = json::array();
  std::vector<std::pair<std::set<std::string>, bool>> held;
  for (const EnforcedRule& rule : store.enforcedRules(user.id)) {
    json item{{"rule", rule.rule}, {"source", rule.source}};
    if (rule.reason) item["reason"] = *rule.reason;
    enforced.push_back(std::move(item));
    // Polarity is read from the text, as for the mined rules below, because sameRule compares it
    // along with the tokens.
    held.emplace_back(contentTokens(rule.rule), forbids(rule.rule));
  }
  json suggested = json::array();
  json emerging = json::array();
  for (const MinedRule& rule : store.minedRules(user.id)) {
    if (rule.status != "open") continue;
    // Something the user already enforces by hand is not suggested again.
    const std::set<std::string> tokens = contentTokens(rule.rule);
    const bool negative = forbids(rule.rule);
    bool covered = false;
    for (const auto& [held_tokens, held_negative] : held) {
      covered = covered || sameRule(tokens, negative, held_tokens, held_negative);
    }
    if (covered) continue;
    // With the threshold at 3, a rule seen in 3 sessions is suggested and one seen in 2 is
    // emerging. Emerging rules past the first five are left out of the reply but stay stored.
    if (rule.occurrences >= kSuggestAtSessions) {
      suggested.push_back(suggestionJson(rule));
    } else if (emerging.size() < kEmergingSample) {
      emerging.push_back(suggestionJson(rule));
    }
  }
  return reply(200, json{{"mining", miner ? miner->mining(user.id) : false},
                         {"rules", suggested},
                         {"emerging", emerging},
                         {"enforced", enforced}});
}

Response decide(Store& store, const User& user, const std::string& id, const std::string& action,
                int64_t now) {
  if (action != "accept" && action != "dismiss") {
    return failure(400, "Unknown rule action: " + action + " (use accept or dismiss)",
                   "INVALID_ACTION");
  }
  std::optional<MinedRule> found;
  for (MinedRule& rule : store.minedRules(user.id)) {
    if (rule.id == id) found = std::move(rule);
  }
  if (!found) return failure(404, "No suggested rule with this id", "RULE_NOT_FOUND");
  // Only an open rule can be decided, so a repeated accept gets a 409 and does not add the
  // enforced rule a second time.
  if (found->status != "open") {
    return failure(409, "This rule was already " + found->status, "RULE_ALREADY_DECIDED");
  }
  if (action == "accept") {
    store.setMinedRuleStatus(user.id, id, "accepted");
    std::optional<std::string> reason;
    if (!found->reason.empty()) reason = found->reason;
    store.addEnforcedRule(user.id, found->rule, reason, "mined", now);
  } else {
    store.setMinedRuleStatus(user.id, id, "dismissed");
  }
  return reply(200, json{{"ok", true}});
}

// The body's `rule`, trimmed; a refusal when it is missing, empty or too long.
std::optional<Response> readRule(const std::string& body, std::string& rule,
                                 std::optional<std::string>* reason) {
  // An empty body is read as {}, so the caller learns that `rule` is required, not that the JSON
  // is bad.
  json value = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) {
    return failure(400, "Request body is not a JSON object", "INVALID_JSON");
  }
  if (!value.value("rule", json()).is_string()) {
    return failure(400, "rule is required", "INVALID_REQUEST");
  }
  rule = trim(value["rule"].get<std::string>());
  if (rule.empty()) return failure(400, "Write the rule you want enforced.", "INVALID_REQUEST");
  // Measured after trimming and in code points, so 500 two-byte letters pass although they take
  // 1000 bytes.
  if (utf8Length(rule) > kMaxRuleChars) {
    return failure(400, "A rule is at most 500 characters", "RULE_TOO_LONG");
  }
  if (reason && value.value("reason", json()).is_string()) {
    std::string text = trim(value["reason"].get<std::string>());
    if (!text.empty()) *reason = text.substr(0, 500);
  }
  return std::nullopt;
}

}  // namespace

// A four-part path matches whatever its last part is, so an unknown action reaches decide and gets
// a 400 there.
bool ownsPath(const std::vector<std::string>& s) {
  if (s.size() < 2 || s[0] != "me") return false;
  if (s.size() == 2) return s[1] == "rules" || s[1] == "corrections";
  if (s.size() == 3) return s[1] == "corrections" && s[2] == "remove";
  return s.size() == 4 && s[1] == "rules";
}

Response handle(Store& store, RuleMiner* miner, const User& user, const std::string& method,
                const std::vector<std::string>& s, const std::string& body, int64_t now) {
  const auto not_allowed = [] { return failure(405, "Method not allowed", "METHOD_NOT_ALLOWED"); };
  if (s.size() == 2 && s[1] == "rules") {
    return method == "GET" ? rulesResponse(store, miner, user) : not_allowed();
  }
  // ownsPath has already fixed the possible shapes: four parts is a decision, two is
  // /me/corrections since /me/rules returned above, and three is /me/corrections/remove.
  if (method != "POST") return not_allowed();
  if (s.size() == 4) return decide(store, user, s[2], s[3], now);

  std::string rule;
  if (s.size() == 2) {
    std::optional<std::string> reason;
    if (auto refusal = readRule(body, rule, &reason)) return *refusal;
    EnforcedRule added = store.addEnforcedRule(user.id, rule, reason, "manual", now);
    json item{{"rule", added.rule}, {"source", added.source}};
    if (added.reason) item["reason"] = *added.reason;
    return reply(200, json{{"enforced", item}});
  }
  if (auto refusal = readRule(body, rule, nullptr)) return *refusal;
  return reply(200, json{{"removed", store.removeEnforcedRules(user.id, rule)}});
}

void registerRuleRoutes(RouteTable<User>& table, Store& store, RuleMiner* miner, Clock clock) {
  table.claim("me");
  // The handler keeps a reference to the store and the raw miner pointer, so both must outlive the
  // table. The clock is copied and read once per request.
  table.route("", ownsPath,
              [&store, miner, clock](const User& user, const Request& request, const Segments& s) {
                return handle(store, miner, user, request.method, s, request.body, clock());
              });
}

}  // namespace lumenary::server::rules
