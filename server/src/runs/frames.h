// The wire shapes of runs: canonical frames of a run's event log (always the
// full envelope), heartbeats, and the conversation history folded from runs.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "storage/store.h"

namespace lumenary::server {

std::string stateCategory(const std::string& state);

nlohmann::json acceptedData(const std::string& run_id, const std::string& thread_id,
                            int64_t message_seq, int64_t turn_order);
nlohmann::json stateChangedData(const std::string& from, const std::string& to,
                                const std::string& reason);

struct FrameContext {
  std::string run_id;
  std::string thread_id;
  std::string idempotency_key;
};

nlohmann::json canonicalFrame(const FrameContext& context, const EventRecord& event);
nlohmann::json heartbeatFrame(const FrameContext& context, int64_t after_seq);

// Text shown for a failed run whose log carries no error message of its own.
std::string failureText(const std::string& reason);

// One user message and one assistant message per run, oldest first.
using EventLoader = std::function<std::vector<EventRecord>(const std::string& run_id)>;
nlohmann::json historyMessages(const std::vector<RunRecord>& runs, const EventLoader& load);

// "Generated 12,345 tokens"
std::string generatedLabel(int64_t output_tokens);

}  // namespace lumenary::server
