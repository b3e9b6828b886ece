// Models reached through the user's own provider keys: the model list of
// GET /models, the key operations of /model-keys, the active model source,
// and the script of a turn answered by a provider. Keys stay sealed in the
// database and are opened only to make a call. The "openai-compatible"
// provider's models are asked of its server once at start and again when its
// key changes. Single-threaded: used on the server's I/O thread (the HTTP
// client posts its results there).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "http/http_types.h"
#include "providers/catalog.h"
#include "providers/http_stream.h"
#include "providers/model_keys.h"
#include "providers/wire_format.h"
#include "runs/script.h"

namespace lumenary::server {

class ModelService {
 public:
  // `client` may be null (unit tests): provider turns then fail as unreachable.
  ModelService(ProviderSettings settings, Database& db, const SecretBox& box,
               HttpStreamClient* client, Clock clock);

  const ProviderSettings& settings() const { return settings_; }

  // GET /models: built-in models, then every provider's; `available` only
  // where the signed-in user's key is set or none is needed.
  nlohmann::json modelList(const std::optional<std::string>& user_id);
  // The model a new conversation starts with: the active source's default.
  std::string defaultModel(const std::optional<std::string>& user_id);

  Response listKeys(const std::string& user_id);
  Response saveKey(const std::string& user_id, const std::string& provider,
                   const std::string& body);
  Response removeKey(const std::string& user_id, const std::string& provider);
  Response setActiveSource(const std::string& user_id, const std::string& body);

  struct Choice {
    std::string model_id;  // what the run records as its selected model
    bool built_in = true;
    ProviderInfo provider;  // provider turns only
    ProviderModel model;    // provider turns only
  };
  // The requested model when it exists, else the user's default.
  Choice choose(const std::string& user_id, const std::string& requested);

  struct TurnInput {
    std::string user_id;
    std::string thread_id;
    int64_t turn_number = 1;
    std::string system_prompt;
    std::vector<ContextMessage> messages;
  };
  // A live provider reply, or a run that fails with "authorization_needed"
  // when the provider needs a key and none is stored.
  Script providerScript(const Choice& choice, const TurnInput& input);

  // Asks the "openai-compatible" server for its models (with `key` when not empty).
  void discoverModels(const std::string& key);

 private:
  std::vector<ProviderInfo> providers() const;
  const ProviderInfo* findProvider(const std::string& name) const;
  bool usable(const std::string& user_id, const ProviderInfo& provider);

  ProviderSettings settings_;
  std::vector<ProviderInfo> base_providers_;
  std::vector<std::string> discovered_;  // "openai-compatible" model names
  uint64_t discovery_ = 0;
  ModelKeyStore keys_;
  HttpStreamClient* client_;
  Clock clock_;
};

}  // namespace lumenary::server
