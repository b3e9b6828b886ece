/*
 * Decides whether a JSON frame from a run replay is well formed, returning nothing when it is
 * accepted and a message when it is refused. Heartbeats and stream errors are settled first, then
 * the envelope of a sequenced frame, and last its payload, with chat payloads handed to
 * validChatEvent. Each frame is judged on its own: nothing is remembered between calls, so the
 * order of sequence numbers and the legality of a state change aren't checked.
 */
#include "frame_grammar.h"

#include <cmath>
#include <regex>
#include <set>

namespace lumenary::testing {
using nlohmann::json;
namespace {

const std::set<std::string> kStates = {"queued",
                                       "running",
                                       "waiting_for_device",
                                       "waiting_for_approval",
                                       "waiting_for_input",
                                       "paused",
                                       "succeeded",
                                       "failed",
                                       "cancelled"};
// Coarser than the states: the three waiting_for_ states share "waiting", and the other names are
// the same in both sets. refuseCanonicalFrame relies on this when it compares the two.
const std::set<std::string> kCategories = {"queued",    "running", "waiting",  "paused",
                                           "succeeded", "failed",  "cancelled"};
const std::set<std::string> kReasons = {"accepted",
                                        "execution_started",
                                        "queued_behind_run",
                                        "consumer_unavailable",
                                        "waiting_for_device",
                                        "waiting_for_approval",
                                        "waiting_for_input",
                                        "provider_unavailable",
                                        "authorization_needed",
                                        "lease_expired",
                                        "model_error",
                                        "harness_invariant_failure",
                                        "process_interrupted",
                                        "user_paused",
                                        "user_resumed",
                                        "user_cancelled",
                                        "execution_completed",
                                        "authorization_confirmed"};
// Gate for frames that carry a seq. Apart from the two run types, each name starts with "chat.",
// and the last step of refuseCanonicalFrame depends on that, so a new type without the prefix
// needs its own branch there.
const std::set<std::string> kSequenced = {
    "run.accepted",      "run.state_changed", "chat.session",    "chat.tool_use_start",
    "chat.tool_use_end", "chat.token",        "chat.step_usage", "chat.quota_notice",
    "chat.done",         "chat.error"};

// Judges by value, not by JSON number type, so 3.0 passes and 3.5 doesn't. The limit is 2^53 - 1,
// up to which a double holds each integer without two of them sharing a value. The default minimum
// adds no restriction, because the limit is tested first.
bool safeInteger(const json& v, int64_t min = INT64_MIN) {
  if (!v.is_number()) return false;
  double d = v.get<double>();
  if (!std::isfinite(d) || std::floor(d) != d || std::fabs(d) > 9007199254740991.0) return false;
  return d >= static_cast<double>(min);
}

bool finite(const json& v) { return v.is_number() && std::isfinite(v.get<double>()); }

// True when the object has every required key and nothing outside the two sets; the values aren't
// looked at. Callers make sure it is an object first. They also test this before reading fields
// with [], because on a const json that operator requires the key to exist.
bool keysAre(const json& o, std::set<std::string> keys, std::set<std::string> optional = {}) {
  for (const auto& [key, value] : o.items()) {
    if (!keys.count(key) && !optional.count(key)) return false;
  }
  for (const std::string& key : keys) {
    if (!o.contains(key)) return false;
  }
  return true;
}

bool str(const json& o, const char* key) { return o.contains(key) && o[key].is_string(); }

// The input and output counts are required, while the cache and cost figures may be missing or
// null. Unknown keys are accepted here, unlike in keysAre.
bool validUsage(const json& u) {
  if (!u.is_object() || !u.contains("input") || !finite(u["input"]) || !u.contains("output") ||
      !finite(u["output"])) {
    return false;
  }
  for (const char* key : {"cacheRead", "cacheWrite", "costUsd"}) {
    if (u.contains(key) && !u[key].is_null() && !finite(u[key])) return false;
  }
  return true;
}

}  // namespace

bool validTimestamp(const std::string& text) {
  // Static, so the pattern is compiled once. Groups 1 to 6 are the date and time, and 9 and 10 are
  // the offset's hours and minutes, matched only for a numeric offset and not for Z. The fixed
  // digit counts mean stoi can neither fail nor overflow.
  static const std::regex pattern(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d+)?([Zz]|[+-](\d{2}):(\d{2}))$)");
  std::smatch m;
  if (!std::regex_match(text, m, pattern)) return false;
  int year = std::stoi(m[1]), month = std::stoi(m[2]), day = std::stoi(m[3]);
  int hour = std::stoi(m[4]), minute = std::stoi(m[5]), second = std::stoi(m[6]);
  // A second of 60 is refused, so leap seconds don't pass. The month must be checked here because
  // it indexes the table of days below.
  if (month < 1 || month > 12 || hour > 23 || minute > 59 || second > 59) return false;
  if (m[9].matched && (std::stoi(m[9]) > 23 || std::stoi(m[10]) > 59)) return false;
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024-02-29 and 2000-02-29 are valid, 1900-02-29 isn't, since 1900 divides by
  // 100 but not by 400.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  int max_day = month == 2 && leap ? 29 : days[month - 1];
  return day >= 1 && day <= max_day;
}

// The type argument comes from the frame's envelope, and the payload must repeat it in its own
// "type" field. Each branch checks only the fields it names and lets extra keys through; a type
// with no branch is refused.
bool validChatEvent(const json& e, const std::string& type) {
  if (!e.is_object() || !str(e, "type") || e["type"] != type) return false;
  if (type == "session") return str(e, "threadId") && str(e, "model");
  // The input only has to be present; it may be any JSON value, null included.
  if (type == "tool_use_start") return str(e, "callId") && str(e, "name") && e.contains("input");
  if (type == "tool_use_end") {
    return str(e, "callId") && str(e, "resultPreview") && e.contains("durationMs") &&
           finite(e["durationMs"]) && e.contains("resultBytes") && finite(e["resultBytes"]);
  }
  if (type == "token") return str(e, "delta");
  if (type == "step_usage") {
    return e.contains("step") && safeInteger(e["step"]) && e.contains("usage") &&
           validUsage(e["usage"]) && e.contains("cumulative") && validUsage(e["cumulative"]);
  }
  if (type == "quota_notice") {
    return str(e, "level") && (e["level"] == "info" || e["level"] == "warning") &&
           str(e, "message") && e.contains("degraded") && e["degraded"].is_boolean();
  }
  if (type == "done") {
    if (!str(e, "threadId") || !str(e, "model") || !e.contains("usage") || !validUsage(e["usage"]))
      return false;
    if (!e.contains("turn") || !e["turn"].is_object()) return false;
    const json& t = e["turn"];
    return t.contains("user") && safeInteger(t["user"]) && t.contains("assistant") &&
           safeInteger(t["assistant"]);
  }
  if (type == "error") return str(e, "message");
  return false;
}

std::optional<std::string> refuseCanonicalFrame(const json& f) {
  if (!f.is_object() || !str(f, "type")) return "Run replay returned a malformed canonical frame.";
  const std::string type = f["type"];
  // Heartbeats and stream errors carry afterSeq in place of seq and have no data object, so they
  // must be handled before the check for sequenced types. afterSeq may be 0, whereas seq starts at
  // 1.
  if (type == "heartbeat") {
    if (!keysAre(f, {"type", "runId", "threadId", "afterSeq"}) || !str(f, "runId") ||
        !str(f, "threadId") || !safeInteger(f["afterSeq"], 0)) {
      return "Run replay returned a malformed heartbeat frame.";
    }
    return std::nullopt;
  }
  if (type == "stream_error") {
    if (!keysAre(f, {"type", "code", "message", "retryable", "runId", "threadId", "afterSeq"},
                 {"requestId"}) ||
        !str(f, "code") || !str(f, "message") || !f["retryable"].is_boolean() || !str(f, "runId") ||
        !str(f, "threadId") || !safeInteger(f["afterSeq"], 0) ||
        (f.contains("requestId") && !f["requestId"].is_null() && !f["requestId"].is_string())) {
      return "Run replay returned a malformed stream error frame.";
    }
    return std::nullopt;
  }
  if (!kSequenced.count(type)) return "Run replay returned an unrecognized canonical frame.";
  // The two shapes are exact alternatives. A frame with createdAt but no schemaVersion or
  // idempotencyKey matches neither and is refused.
  const bool short_form = keysAre(f, {"type", "runId", "threadId", "seq", "data"});
  const bool full_form = keysAre(f, {"type", "runId", "threadId", "seq", "schemaVersion",
                                     "idempotencyKey", "data", "createdAt"});
  // The shape test comes first so that the reads of seq and data are reached only when those keys
  // exist.
  bool envelope = (short_form || full_form) && str(f, "runId") && f["runId"] != "" &&
                  str(f, "threadId") && f["threadId"] != "" && safeInteger(f["seq"], 1) &&
                  f["data"].is_object();
  if (envelope && full_form) {
    envelope = f["schemaVersion"].is_number() && f["schemaVersion"] == 1 &&
               (f["idempotencyKey"].is_null() || f["idempotencyKey"].is_string()) &&
               f["createdAt"].is_string() && validTimestamp(f["createdAt"]);
  }
  if (!envelope) return "Run replay returned a malformed sequenced frame.";
  const json& d = f["data"];
  if (type == "run.accepted") {
    // The ids must equal those of the envelope, already known to be non-empty strings, so equality
    // settles their type as well. The state, category and reason are fixed because acceptance has
    // just one valid outcome.
    bool ok = keysAre(d, {"runId", "threadId", "messageSeq", "turnOrder", "state", "stateCategory",
                          "reasonCode"}) &&
              d["runId"] == f["runId"] && d["threadId"] == f["threadId"] &&
              safeInteger(d["messageSeq"], 0) && safeInteger(d["turnOrder"], 0) &&
              d["state"] == "queued" && d["stateCategory"] == "queued" &&
              d["reasonCode"] == "accepted";
    if (!ok) return "Run replay returned a malformed acceptance event.";
    return std::nullopt;
  }
  if (type == "run.state_changed") {
    bool ok = keysAre(d, {"from", "state", "stateCategory", "reasonCode"}, {"controlRequestId"}) &&
              str(d, "from") && kStates.count(d["from"]) && str(d, "state") &&
              kStates.count(d["state"]) && str(d, "stateCategory") &&
              kCategories.count(d["stateCategory"]) && str(d, "reasonCode") &&
              kReasons.count(d["reasonCode"]) &&
              (!d.contains("controlRequestId") || d["controlRequestId"].is_null() ||
               d["controlRequestId"].is_string());
    // Runs only after the checks above, since the conversion to a string would throw for another
    // type. A state of "waiting_for_device" requires the category "waiting", while "running"
    // requires "running".
    if (ok) {
      const std::string state = d["state"];
      const std::string expected = state.rfind("waiting_for_", 0) == 0 ? "waiting" : state;
      ok = d["stateCategory"] == expected;
    }
    if (!ok) return "Run replay returned a malformed run-state event.";
    return std::nullopt;
  }
  // Dropping the five characters of "chat." turns "chat.token" into "token", the name the payload
  // must carry.
  if (!validChatEvent(d, type.substr(5))) return "Run replay event type did not match its payload.";
  return std::nullopt;
}

}  // namespace lumenary::testing
