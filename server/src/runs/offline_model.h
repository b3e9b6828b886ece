// The built-in models: "local", an offline model that answers every message
// with a deterministic Markdown reply, and "demo", which reads the message for
// a few phrases (documented in server/README.md) and acts out long answers,
// code, tool calls, quota notices, waits for approval and failures. Both
// produce a script the run engine plays out at a configurable pace.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "builds/build_plan.h"
#include "runs/live_reply.h"
#include "storage/store.h"

namespace lumenary::server {

struct ModelInfo {
  std::string id;
  std::string display_name;
  std::string provider;
  bool available = true;
};

const std::vector<ModelInfo>& builtInModels();
const std::string& defaultModelId();
// The model that will answer: the requested one when it is built in, else the default.
std::string selectModel(const std::string& requested);

struct ScriptItem {
  enum class Kind { kChat, kState };
  Kind kind = Kind::kChat;
  int delay_ms = 0;      // pause before this item is committed
  nlohmann::json event;  // kChat: the ChatEvent
  std::string state;     // kState: the new run state
  std::string reason;    // kState: its reason code
  // kChat: a build this event reports as started (the demo's spawn_worker).
  std::optional<BuildLaunch> launch;
  // Runs just before the item is committed (starts the launched build).
  std::function<void()> on_play;
};

// Who pays for a run's model calls and where they are counted: each
// "step_usage" event the run commits becomes one usage row with these fields.
struct Metering {
  std::string user_id;
  std::string thread_id;  // empty for an anonymous conversation
  std::string model;      // as the provider names it
  std::string provider;
  std::string source;          // the conversation's source, may be empty
  bool lumenary_paid = false;  // false when the user's own key paid
};

struct Script {
  std::vector<ScriptItem> items;
  // When set, the reply is produced live and `items` are played before it.
  std::shared_ptr<LiveReply> live;
  Metering metering;
  std::string final_state = "succeeded";
  std::string final_reason = "execution_completed";
  std::optional<std::string> error_text;  // why the run failed, for the history
  UsageTotals usage;
};

struct ModelRequest {
  std::string model;  // the selected model
  std::string message;
  std::string thread_id;
  int64_t turn_number = 1;                  // this turn's number in the conversation, from 1
  std::vector<std::string> standing_rules;  // the user's enforced rules, in order
};

struct Pace {
  int token_delay_ms = 30;
  int approval_wait_ms = 5000;
};

Script composeReply(const ModelRequest& request, const Pace& pace);

// Splits reply text into the pieces streamed as "token" events: each word with
// the white space that follows it. Joining the pieces gives the text back.
std::vector<std::string> splitIntoTokens(const std::string& text);

}  // namespace lumenary::server
