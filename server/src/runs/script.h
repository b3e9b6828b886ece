// A reply's script: the chat events and state changes a run plays out, at
// what pace, whose model calls it meters, and how it ends. Built-in models
// write whole scripts; provider models a live reply inside one. The run
// engine plays them.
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

struct Pace {
  int token_delay_ms = 30;
  int approval_wait_ms = 5000;
};

}  // namespace lumenary::server
