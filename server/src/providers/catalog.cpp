/*
 * Lists the models and providers on offer and prices a call from its token counts.
 * supportedProviders builds a fresh list from the settings, while the built-in models and the
 * default id are shared constants. selectModel deals with the built-in models alone; provider
 * models are named "<provider>/<wire name>", by hand in the table or through discoveredModel.
 */
#include "providers/catalog.h"

namespace lumenary::server {

// Prices are per million tokens, hence the division. With prices {3.0, 15.0, 0.30, 3.75}, 1000
// input, 500 output and 2000 cache-read tokens give (3000 + 7500 + 600) / 1e6 = 0.0111 dollars.
double costOf(const Price& price, const TokenCounts& c) {
  return (c.input * price.input + c.output * price.output + c.cache_read * price.cache_read +
          c.cache_write * price.cache_write) /
         1e6;
}

// Removes every trailing slash, not just one, so a path that begins with "/" can be appended
// without doubling it.
std::string trimBaseUrl(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

ProviderModel discoveredModel(const std::string& provider, const std::string& wire_name) {
  // The wire name doubles as the display name. The price is all zeros, so costOf gives 0 for such
  // a model.
  return ProviderModel{provider + "/" + wire_name, wire_name, wire_name, Price{}};
}

std::vector<ProviderInfo> supportedProviders(const ProviderSettings& settings) {
  std::vector<ProviderInfo> providers;
  // Values are positional: each price lists input, output, cache read, cache write. Model order
  // matters too, since the first entry is the default.
  providers.push_back(ProviderInfo{"anthropic",
                                   "Anthropic",
                                   WireFormat::kAnthropicMessages,
                                   trimBaseUrl(settings.anthropic_base_url),
                                   true,
                                   {
                                       {"anthropic/claude-sonnet-4-5",
                                        "claude-sonnet-4-5",
                                        "Claude Sonnet 4.5",
                                        {3.0, 15.0, 0.30, 3.75}},
                                       {"anthropic/claude-opus-4-5",
                                        "claude-opus-4-5",
                                        "Claude Opus 4.5",
                                        {5.0, 25.0, 0.50, 6.25}},
                                       {"anthropic/claude-haiku-4-5",
                                        "claude-haiku-4-5",
                                        "Claude Haiku 4.5",
                                        {1.0, 5.0, 0.10, 1.25}},
                                   }});
  // The cache-write price is 0 here, so such tokens add nothing to the cost. The base URL is
  // fixed; openai_base_url affects only the separate provider below.
  providers.push_back(
      ProviderInfo{"openai",
                   "OpenAI",
                   WireFormat::kChatCompletions,
                   "https://api.openai.com/v1",
                   true,
                   {
                       {"openai/gpt-5", "gpt-5", "GPT-5", {1.25, 10.0, 0.125, 0}},
                       {"openai/gpt-5-mini", "gpt-5-mini", "GPT-5 mini", {0.25, 2.0, 0.025, 0}},
                       {"openai/gpt-4.1", "gpt-4.1", "GPT-4.1", {2.0, 8.0, 0.50, 0}},
                       {"openai/gpt-4o", "gpt-4o", "GPT-4o", {2.50, 10.0, 1.25, 0}},
                   }});
  if (!settings.openai_base_url.empty()) {
    // Any server speaking Chat Completions (llama.cpp, Ollama, vLLM, OpenRouter…):
    // its models come from its own /models list; its key may be empty.
    providers.push_back(ProviderInfo{"openai-compatible",
                                     "OpenAI-compatible",
                                     WireFormat::kChatCompletions,
                                     trimBaseUrl(settings.openai_base_url),
                                     false,
                                     {}});
  }
  return providers;
}

const std::vector<ModelInfo>& builtInModels() {
  // Built once on first use, so the returned reference stays valid for later callers.
  static const std::vector<ModelInfo> models = {
      {"local", "Lumenary Local", "Built-in (offline)", true},
      {"demo", "Lumenary Demo", "Built-in (scripted demo)", true},
  };
  return models;
}

const std::string& defaultModelId() {
  // Must be an id from builtInModels(), because selectModel returns it without looking it up.
  static const std::string id = "local";
  return id;
}

std::string selectModel(const std::string& requested) {
  // The match is exact: "demo" gives "demo", while "anthropic/claude-sonnet-4-5" or an empty
  // string gives "local".
  for (const ModelInfo& model : builtInModels()) {
    if (model.id == requested) return requested;
  }
  return defaultModelId();
}

}  // namespace lumenary::server
