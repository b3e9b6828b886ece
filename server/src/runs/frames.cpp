/*
 * Builds the JSON that clients see for a run, both live and on reload. A logged event is wrapped
 * in an envelope for the live stream, while history replays the same log through one fold that
 * rebuilds an assistant message from text, tool and usage events. The functions keep no state of
 * their own: they work from the records passed in, and the log is fetched through the loader the
 * caller supplies. Event order matters in the fold, since later events extend or overwrite what
 * earlier ones left.
 */
#include "runs/frames.h"

#include "base/clock.h"

namespace lumenary::server {
using nlohmann::json;

// Matches the prefix at position 0 only, so waiting_for_approval becomes "waiting" while running
// or failed stays its own category.
std::string stateCategory(const std::string& state) {
  if (state.rfind("waiting_for_", 0) == 0) return "waiting";
  return state;
}

json acceptedData(const std::string& run_id, const std::string& thread_id, int64_t message_seq,
                  int64_t turn_order) {
  return json{{"runId", run_id},         {"threadId", thread_id}, {"messageSeq", message_seq},
              {"turnOrder", turn_order}, {"state", "queued"},     {"stateCategory", "queued"},
              {"reasonCode", "accepted"}};
}

json stateChangedData(const std::string& from, const std::string& to, const std::string& reason) {
  return json{
      {"from", from}, {"state", to}, {"stateCategory", stateCategory(to)}, {"reasonCode", reason}};
}

// The stored data is parsed strictly here: text that is not valid JSON throws, whereas the history
// fold passes over such a record.
json canonicalFrame(const FrameContext& context, const EventRecord& event) {
  return json{{"type", event.type},
              {"runId", context.run_id},
              {"threadId", context.thread_id},
              {"seq", event.seq},
              {"schemaVersion", 1},
              {"idempotencyKey", context.idempotency_key},
              {"data", json::parse(event.data)},
              {"createdAt", formatTimestamp(event.created_at)}};
}

json heartbeatFrame(const FrameContext& context, int64_t after_seq) {
  return json{{"type", "heartbeat"},
              {"runId", context.run_id},
              {"threadId", context.thread_id},
              {"afterSeq", after_seq}};
}

std::string failureText(const std::string& reason) {
  if (reason == "process_interrupted") {
    return "The local API stopped before this reply was finished.";
  }
  if (reason == "provider_unavailable") return "The model provider was unavailable.";
  return "The reply could not be finished.";
}

std::string generatedLabel(int64_t output_tokens) {
  std::string digits = std::to_string(output_tokens < 0 ? 0 : output_tokens);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // A comma goes in where the number of digits left is a multiple of three: 12345 has three left
    // at i = 2, giving 12,345. The i > 0 test keeps 123456 from starting with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) grouped += ',';
    grouped += digits[i];
  }
  return "Generated " + grouped + " tokens";
}

namespace {

std::string inputPreview(const json& input) {
  std::string text = input.dump();
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  return text;
}

// A missing or non-numeric count becomes 0, so a client finds each key present. The contains test
// comes first because indexing a const object with an absent key is undefined.
json tokenUsage(const std::string& model, const json& usage) {
  auto number = [&](const char* key) {
    return usage.contains(key) && usage[key].is_number() ? usage[key] : json(0);
  };
  return json{{"model", model},
              {"inputTokens", number("input")},
              {"outputTokens", number("output")},
              {"cacheReadTokens", number("cacheRead")},
              {"cacheWriteTokens", number("cacheWrite")},
              {"costUsd", number("costUsd")}};
}

json assistantMessage(const RunRecord& run, const std::vector<EventRecord>& events,
                      const std::string& user_id) {
  json blocks = json::array();
  json generating;
  json quota;
  // Usage of the latest step not yet claimed by a tool call.
  json last_step_usage;
  std::optional<std::string> error;
  std::string model = run.selected_model;
  int text_blocks = 0;
  std::string final_state = run.state;
  std::string final_reason;
  for (const EventRecord& event : events) {
    // Parsing without exceptions turns a malformed record into a discarded value, which the object
    // test then skips, so one bad record does not cost the whole message.
    json data = json::parse(event.data, nullptr, false);
    if (!data.is_object()) continue;
    if (event.type == "run.state_changed") {
      final_reason = data.value("reasonCode", "");
      continue;
    }
    const std::string type = data.value("type", "");
    if (type == "session") {
      model = data.value("model", model);
    } else if (type == "token") {
      const std::string delta = data.value("delta", "");
      // Adjacent deltas join one block. A tool block in between starts a new one, so text, tool,
      // text yields text-1, the tool and text-2.
      if (!blocks.empty() && blocks.back()["kind"] == "text") {
        blocks.back()["content"] = blocks.back()["content"].get<std::string>() + delta;
      } else {
        blocks.push_back({{"kind", "text"},
                          {"id", "text-" + std::to_string(++text_blocks)},
                          {"content", delta}});
      }
    } else if (type == "step_usage") {
      last_step_usage = tokenUsage(model, data.value("usage", json::object()));
    } else if (type == "tool_use_start") {
      const json input = data.contains("input") ? data["input"] : json(nullptr);
      json phase_data = {{"tool", {{"name", data.value("name", "")}, {"input", input}}}};
      if (!last_step_usage.is_null()) phase_data["tokenUsage"] = last_step_usage;
      // Cleared once attached, so a second tool call from the same step does not show that step's
      // tokens again.
      last_step_usage = nullptr;
      const std::string call_id = data.value("callId", "");
      blocks.push_back({{"kind", "tool"},
                        {"id", call_id},
                        {"phase",
                         {{"kind", "tool"},
                          {"callId", call_id},
                          {"label", data.value("name", "") + "(" + inputPreview(input) + ")"},
                          {"active", true},
                          {"startedAt", event.created_at},
                          {"data", phase_data}}}});
    } else if (type == "tool_use_end") {
      const std::string call_id = data.value("callId", "");
      // Pairs the end with its start by call id; an end with no matching block changes nothing.
      for (json& block : blocks) {
        if (block["kind"] != "tool" || block["id"] != call_id) continue;
        json& phase = block["phase"];
        phase["active"] = false;
        phase["completedAt"] = event.created_at;
        json& tool = phase["data"]["tool"];
        tool["resultPreview"] = data.value("resultPreview", "");
        tool["resultBytes"] = data.value("resultBytes", 0);
        tool["durationMs"] = data.value("durationMs", 0);
      }
    } else if (type == "done") {
      const json usage = data.value("usage", json::object());
      generating = {{"kind", "generating"},
                    {"callId", "generating"},
                    {"label", generatedLabel(usage.value("output", int64_t{0}))},
                    {"active", false},
                    {"startedAt", event.created_at},
                    {"completedAt", event.created_at},
                    {"data", {{"tokenUsage", tokenUsage(data.value("model", model), usage)}}}};
    } else if (type == "quota_notice") {
      quota = {{"level", data.value("level", "info")}, {"message", data.value("message", "")}};
    } else if (type == "error") {
      error = data.value("message", "");
    }
  }
  json message = {{"id", run.id + ":assistant"},
                  {"role", "assistant"},
                  {"blocks", blocks},
                  {"isStreaming", !isTerminalState(final_state)},
                  {"replyToId", user_id}};
  if (!generating.is_null()) message["generatingPhase"] = generating;
  if (!quota.is_null()) message["quotaNotice"] = quota;
  // An error event alone does not mark the message; the run must have failed. The log's own
  // message wins, then the run's stored text, then wording derived from the last state change's
  // reason.
  if (final_state == "failed") {
    message["error"] = error            ? *error
                       : run.error_text ? *run.error_text
                                        : failureText(final_reason);
  }
  return message;
}

}  // namespace

// Keeps the order of the runs it is given and loads one log per run. The user message id derives
// from the run id, so the assistant's replyToId can be set without a lookup.
json historyMessages(const std::vector<RunRecord>& runs, const EventLoader& load) {
  json messages = json::array();
  for (const RunRecord& run : runs) {
    const std::string user_id = run.id + ":user";
    messages.push_back({{"id", user_id}, {"role", "user"}, {"content", run.message}});
    messages.push_back(assistantMessage(run, load(run.id), user_id));
  }
  return messages;
}

}  // namespace lumenary::server
