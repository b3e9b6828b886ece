// The two provider wire formats: Anthropic's Messages API and the Chat
// Completions format of OpenAI and the servers that copy it. Builds the
// streamed request of one model call and folds each server-sent event of the
// answer into the reply's progress. Pure functions, no I/O.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "providers/catalog.h"
#include "providers/http_stream.h"
#include "providers/sse_parser.h"

namespace lumenary::server {

struct ContextMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
};

struct ProviderCall {
  WireFormat format = WireFormat::kChatCompletions;
  std::string base_url;
  std::string api_key;  // may be empty where the provider needs none
  std::string model;    // the wire name
  std::string system_prompt;
  std::vector<ContextMessage> messages;  // alternating, oldest first, ending with the user's
  int max_tokens = 8192;
};

// What the events of one streamed answer have said so far.
struct StreamProgress {
  std::string text;  // reply text not yet taken by the caller
  TokenCounts usage;
  bool usage_seen = false;
  bool complete = false;             // the provider marked the end of its answer
  bool finish_seen = false;          // Chat Completions: a choice carried its finish_reason
  std::optional<std::string> error;  // an error reported inside the stream
};

HttpStreamRequest buildProviderRequest(const ProviderCall& call);
void applyProviderEvent(WireFormat format, const SseEvent& event, StreamProgress& progress);
// The human part of a provider's JSON error body (both formats), else the body's start.
std::string providerErrorText(const std::string& body);
// The model ids a Chat Completions server lists at GET {base}/models.
std::vector<std::string> parseModelList(const std::string& body);

}  // namespace lumenary::server
