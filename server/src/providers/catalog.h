// The models this server can answer with: the built-in ones, and the model
// providers it can reach with the user's own keys, each with a small built-in
// table of models, display names and prices. Pure data and arithmetic; safe
// to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace lumenary::server {

// US dollars per million tokens.
struct Price {
  double input = 0;
  double output = 0;
  double cache_read = 0;
  double cache_write = 0;
};

// The four token counts of one model call; `input` excludes cached tokens.
struct TokenCounts {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
};

double costOf(const Price& price, const TokenCounts& counts);

enum class WireFormat { kAnthropicMessages, kChatCompletions };

struct ProviderModel {
  std::string id;         // what a turn asks for: "anthropic/claude-sonnet-4-5"
  std::string wire_name;  // what the provider is sent: "claude-sonnet-4-5"
  std::string display_name;
  Price price;
};

struct ProviderInfo {
  std::string name;          // "anthropic", "openai", "openai-compatible"
  std::string display_name;  // "Anthropic"
  WireFormat format = WireFormat::kChatCompletions;
  std::string base_url;  // without a trailing "/"
  bool key_required = true;
  std::vector<ProviderModel> models;  // the first one is the provider's default
};

struct ProviderSettings {
  std::string anthropic_base_url = "https://api.anthropic.com";
  std::string openai_base_url;  // empty: no "openai-compatible" provider
  int connect_timeout_ms = 10000;
  int idle_timeout_ms = 120000;
  int retry_backoff_ms = 500;
  int64_t context_chars = 100000;  // budget for earlier turns sent as context
};

// Every provider this server supports with these settings, in a fixed order.
std::vector<ProviderInfo> supportedProviders(const ProviderSettings& settings);

// The model of a provider whose id is "<provider>/<wire name>".
ProviderModel discoveredModel(const std::string& provider, const std::string& wire_name);

// "https://host/v1/" → "https://host/v1"
std::string trimBaseUrl(std::string url);

// The built-in models, answered without a provider.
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

}  // namespace lumenary::server
