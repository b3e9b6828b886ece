/*
 * Joins the fixed provider list, the stored user keys and the model names last reported by the
 * "openai-compatible" server into model lists, key operations and provider turns. A run goes
 * through choose(), which turns a requested id into a Choice, and then, for a Choice that is not
 * built in, providerScript(), which opens the key and attaches a ProviderTurn to the script. Key
 * changes for "openai-compatible" start discoverModels(), whose answer arrives later and replaces
 * discovered_. That list is shared between users, while keys and the active source are kept per
 * user. Request errors come back as JSON refusals with a status and a code.
 */
#include "providers/model_service.h"

#include <memory>

#include "base/log.h"
#include "http/json_response.h"
#include "providers/provider_turn.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

// Applied after trimming: a key of 4096 bytes passes, one of 4097 is refused.
constexpr size_t kMaxKeyBytes = 4096;

Response refusal(int status, const std::string& message, const std::string& code) {
  return jsonResponse(status, json{{"error", message}, {"code", code}});
}

// Text made up of nothing but whitespace gives an empty string, which saveKey() refuses. Past that
// check the second search must find a character, so the length cannot underflow: in "  ab\n" begin
// is 2 and the last match is 3, giving length 2 and "ab".
std::string trim(const std::string& text) {
  const size_t begin = text.find_first_not_of(" \t\r\n\f\v");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t\r\n\f\v") - begin + 1);
}

bool isBuiltIn(const std::string& id) {
  for (const ModelInfo& model : builtInModels()) {
    if (model.id == id) return true;
  }
  return false;
}

}  // namespace

// Members are initialised in the order the class declares them, so settings_ has to stay declared
// before base_providers_. supportedProviders() reads the member because the parameter has already
// been moved from.
ModelService::ModelService(ProviderSettings settings, Database& db, const SecretBox& box,
                           HttpStreamClient* client, Clock clock)
    : settings_(std::move(settings)),
      base_providers_(supportedProviders(settings_)),
      keys_(db, box),
      client_(client),
      clock_(std::move(clock)) {}

// Returns a fresh copy with the discovered names appended, leaving base_providers_ untouched.
// Pointers into the result die with it, so callers that keep a provider or model copy it, as
// choose() does.
std::vector<ProviderInfo> ModelService::providers() const {
  std::vector<ProviderInfo> list = base_providers_;
  for (ProviderInfo& provider : list) {
    if (provider.name != "openai-compatible") continue;
    for (const std::string& name : discovered_) {
      provider.models.push_back(discoveredModel(provider.name, name));
    }
  }
  return list;
}

// The pointer refers into base_providers_, which is not changed after construction, so it stays
// valid across key changes and discovery. Discovered models are absent from what it points to; use
// providers() when they matter.
const ProviderInfo* ModelService::findProvider(const std::string& name) const {
  for (const ProviderInfo& provider : base_providers_) {
    if (provider.name == name) return &provider;
  }
  return nullptr;
}

// Looks for a stored entry without opening it. A key that no longer opens therefore still counts
// as usable here, and the problem surfaces in providerScript().
bool ModelService::usable(const std::string& user_id, const ProviderInfo& provider) {
  if (!provider.key_required) return true;
  for (const StoredKeyInfo& key : keys_.storedKeys(user_id)) {
    if (key.provider == provider.name) return true;
  }
  return false;
}

json ModelService::modelList(const std::optional<std::string>& user_id) {
  json list = json::array();
  for (const ModelInfo& model : builtInModels()) {
    list.push_back({{"id", model.id},
                    {"displayName", model.display_name},
                    {"provider", model.provider},
                    {"available", model.available}});
  }
  for (const ProviderInfo& provider : providers()) {
    // The user_id test comes first because it guards the dereference: signed-out callers see
    // key-requiring providers as unavailable.
    const bool available = !provider.key_required || (user_id && usable(*user_id, provider));
    for (const ProviderModel& model : provider.models) {
      list.push_back({{"id", model.id},
                      {"displayName", model.display_name},
                      {"provider", provider.display_name},
                      {"available", available}});
    }
  }
  return json{{"models", list}, {"defaultModelId", defaultModel(user_id)}};
}

// Falls back to the built-in default when nobody is signed in, the source matches no provider, its
// key is missing, or it currently lists no models. Otherwise the first model in the provider's
// list wins, so list order decides the default.
std::string ModelService::defaultModel(const std::optional<std::string>& user_id) {
  if (!user_id) return defaultModelId();
  const std::string source = keys_.activeSource(*user_id);
  for (const ProviderInfo& provider : providers()) {
    if (provider.name == source && usable(*user_id, provider) && !provider.models.empty()) {
      return provider.models.front().id;
    }
  }
  return defaultModelId();
}

Response ModelService::listKeys(const std::string& user_id) {
  const std::vector<StoredKeyInfo> stored = keys_.storedKeys(user_id);
  json keys = json::array();
  // Goes through the known providers rather than the stored rows, so a provider without a key
  // still gets an entry, and a row for an unknown provider is left out.
  for (const ProviderInfo& provider : base_providers_) {
    json entry = {{"provider", provider.name}, {"configured", false}, {"updatedAt", nullptr}};
    for (const StoredKeyInfo& key : stored) {
      if (key.provider != provider.name) continue;
      entry["configured"] = true;
      entry["updatedAt"] = formatTimestamp(key.updated_at);
    }
    keys.push_back(entry);
  }
  // A source whose provider is gone (or whose key was lost) reads as "local".
  std::string active = keys_.activeSource(user_id);
  const ProviderInfo* provider = findProvider(active);
  // The correction affects the reply alone; the stored source is not rewritten.
  if (active != "local" && (!provider || !usable(user_id, *provider))) active = "local";
  return jsonResponse(200, json{{"keys", keys}, {"activeSource", active}});
}

// Checks run from provider to body to key, and nothing is stored until they have passed. The reply
// does not wait for model discovery, so a model list fetched right after saving can still show the
// earlier names.
Response ModelService::saveKey(const std::string& user_id, const std::string& provider_name,
                               const std::string& body) {
  const ProviderInfo* provider = findProvider(provider_name);
  if (!provider) {
    return refusal(404, "Unknown model provider: " + provider_name, "UNKNOWN_PROVIDER");
  }
  // An empty body is read as {} and so ends in the "key is empty" refusal. With exceptions turned
  // off, malformed JSON becomes a discarded value, which is not an object and gets INVALID_JSON.
  json parsed = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (!parsed.is_object()) return refusal(400, "Request body is not a JSON object", "INVALID_JSON");
  const json value = parsed.value("apiKey", json());
  // A missing or non-string apiKey becomes an empty string, so it shares the refusal below.
  const std::string key = value.is_string() ? trim(value.get<std::string>()) : std::string();
  if (key.empty()) return refusal(400, "The API key is empty", "INVALID_REQUEST");
  if (key.size() > kMaxKeyBytes) {
    return refusal(400, "The API key is too long", "INVALID_REQUEST");
  }
  // A key travels in a request header: control characters could forge headers.
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) {
      return refusal(400, "The API key contains control characters", "INVALID_REQUEST");
    }
  }
  // Read once so that the stored time and the returned updatedAt agree.
  const int64_t now = clock_();
  keys_.save(user_id, provider->name, key, now);
  logLine(LogLevel::kInfo, "model key saved for " + provider->name);
  if (provider->name == "openai-compatible") discoverModels(key);
  return jsonResponse(200, json{{"provider", provider->name},
                                {"configured", true},
                                {"updatedAt", formatTimestamp(now)}});
}

// Removing a key that was never stored still answers 200, so the call can be repeated.
Response ModelService::removeKey(const std::string& user_id, const std::string& provider_name) {
  const ProviderInfo* provider = findProvider(provider_name);
  if (!provider) {
    return refusal(404, "Unknown model provider: " + provider_name, "UNKNOWN_PROVIDER");
  }
  const bool removed = keys_.remove(user_id, provider->name);
  // A source must not keep pointing at a provider whose key was just deleted, so it returns to
  // "local" before the reply reads it back.
  if (keys_.activeSource(user_id) == provider->name) keys_.setActiveSource(user_id, "local");
  // Lists the models again without an Authorization header, and only if a key was really removed.
  if (removed && provider->name == "openai-compatible") discoverModels("");
  return jsonResponse(200, json{{"provider", provider->name},
                                {"configured", false},
                                {"activeSource", keys_.activeSource(user_id)}});
}

Response ModelService::setActiveSource(const std::string& user_id, const std::string& body) {
  json parsed = json::parse(body.empty() ? std::string("{}") : body, nullptr, false);
  if (!parsed.is_object()) return refusal(400, "Request body is not a JSON object", "INVALID_JSON");
  const json value = parsed.value("source", json());
  if (!value.is_string()) return refusal(400, "source must be a string", "INVALID_REQUEST");
  const std::string source = value.get<std::string>();
  // "local" needs no check. Another source has to be usable when it is chosen; a key lost later is
  // handled by the readers, defaultModel() and listKeys().
  if (source != "local") {
    const ProviderInfo* provider = findProvider(source);
    if (!provider || !usable(user_id, *provider)) {
      return refusal(400,
                     "\"" + source +
                         "\" is not a configured model source: choose \"local\" or a provider "
                         "whose key is saved",
                     "INVALID_SOURCE");
    }
  }
  keys_.setActiveSource(user_id, source);
  return jsonResponse(200, json{{"activeSource", source}});
}

// Tries the requested id, then the user's default, then the built-in default, so a Choice always
// comes back. Whether a key is stored is not checked for the requested model: such a run fails in
// providerScript() with a message instead of silently switching models.
ModelService::Choice ModelService::choose(const std::string& user_id,
                                          const std::string& requested) {
  auto find = [&](const std::string& id) -> std::optional<Choice> {
    // Built-in ids come first, so a provider model with the same id could not shadow one.
    if (isBuiltIn(id)) return Choice{id, true, {}, {}};
    for (const ProviderInfo& provider : providers()) {
      for (const ProviderModel& model : provider.models) {
        if (model.id == id) return Choice{id, false, provider, model};
      }
      // The compatible server decides which models it has, listed or not.
      const std::string prefix = provider.name + "/";
      // For "openai-compatible/foo" the name passed on is "foo". The strict size comparison
      // rejects the bare prefix "openai-compatible/", which would leave an empty name.
      if (provider.name == "openai-compatible" && id.size() > prefix.size() &&
          id.compare(0, prefix.size(), prefix) == 0) {
        return Choice{id, false, provider,
                      discoveredModel(provider.name, id.substr(prefix.size()))};
      }
    }
    return std::nullopt;
  };
  if (auto choice = find(requested)) return *choice;
  if (auto choice = find(defaultModel(user_id))) return *choice;
  return Choice{defaultModelId(), true, {}, {}};
}

// Expects a Choice with built_in false, since the provider and model fields are filled for those
// alone. Metering is set before the checks, so a script that fails early carries it too.
Script ModelService::providerScript(const Choice& choice, const TurnInput& input) {
  Script script;
  script.metering.user_id = input.user_id;
  script.metering.thread_id = input.thread_id;
  script.metering.model = choice.model.wire_name;
  script.metering.provider = choice.provider.name;
  script.metering.lumenary_paid = false;

  // Moves the enclosing script out, so a caller has to return the result at once and not touch
  // script again.
  auto failed = [&](const std::string& message, const std::string& reason) {
    ScriptItem item;
    item.event = json{{"type", "error"}, {"message", message}};
    script.items.push_back(std::move(item));
    script.final_state = "failed";
    script.final_reason = reason;
    script.error_text = message;
    return std::move(script);
  };

  std::optional<std::string> key;
  try {
    key = keys_.key(input.user_id, choice.provider.name);
  } catch (const std::exception&) {
    return failed("The saved " + choice.provider.display_name +
                      " API key could not be read. Save it again in Settings → Models.",
                  "authorization_needed");
  }
  // Tested before the client, so a missing key is reported as such even when no client exists.
  if (choice.provider.key_required && !key) {
    return failed("No " + choice.provider.display_name +
                      " API key is saved. Add one in Settings → Models, or choose another model.",
                  "authorization_needed");
  }
  if (!client_) {
    return failed("Could not reach " + choice.provider.display_name + ".", "provider_unavailable");
  }
  ProviderTurnSpec spec;
  spec.call.format = choice.provider.format;
  spec.call.base_url = choice.provider.base_url;
  // A provider that needs no key gets an empty string here unless the user stored one, in which
  // case it is sent.
  spec.call.api_key = key.value_or("");
  spec.call.model = choice.model.wire_name;
  spec.call.system_prompt = input.system_prompt;
  spec.call.messages = input.messages;
  spec.provider_name = choice.provider.display_name;
  spec.price = choice.model.price;
  spec.thread_id = input.thread_id;
  spec.model_id = choice.model_id;
  spec.turn_number = input.turn_number;
  spec.connect_timeout_ms = settings_.connect_timeout_ms;
  spec.idle_timeout_ms = settings_.idle_timeout_ms;
  spec.retry_backoff_ms = settings_.retry_backoff_ms;
  script.live = std::make_shared<ProviderTurn>(*client_, std::move(spec));
  return script;
}

// Returns at once; the list is replaced when the response ends. After a failed request the
// previous names stay in place.
void ModelService::discoverModels(const std::string& key) {
  const ProviderInfo* provider = findProvider("openai-compatible");
  if (!provider || !client_) return;
  // Numbers the requests so that a slow older answer cannot overwrite a newer one: if round 1 ends
  // after round 2 has started, 1 != 2 and its body is dropped.
  const uint64_t round = ++discovery_;
  HttpStreamRequest request;
  request.method = "GET";
  request.url = provider->base_url + "/models";
  request.headers = {"Accept: application/json"};
  if (!key.empty()) request.headers.push_back("Authorization: Bearer " + key);
  request.connect_timeout_ms = settings_.connect_timeout_ms;
  request.idle_timeout_ms = 30000;
  auto body = std::make_shared<std::string>();
  HttpStreamHandlers handlers;
  handlers.on_head = [](long) {};
  handlers.on_body = [body](std::string chunk) {
    // The size is tested before appending, so the body may pass 4 MiB by part of one chunk; later
    // chunks are dropped.
    if (body->size() < 4 * 1024 * 1024) *body += chunk;
  };
  // The handler holds a plain this, so the service has to outlive the request. The shared body
  // string lives as long as the handlers that hold it.
  handlers.on_end = [this, body, round](HttpStreamEnd end) {
    if (round != discovery_) return;  // a newer request answers instead
    if (!end.transport_ok || end.status != 200) {
      logLine(LogLevel::kWarn,
              "could not list the OpenAI-compatible server's models: " +
                  (end.transport_ok ? "HTTP " + std::to_string(end.status) : end.transport_error));
      return;
    }
    discovered_ = parseModelList(*body);
    logLine(LogLevel::kInfo,
            "OpenAI-compatible server lists " + std::to_string(discovered_.size()) + " model(s)");
  };
  client_->start(std::move(request), std::move(handlers));
}

}  // namespace lumenary::server
