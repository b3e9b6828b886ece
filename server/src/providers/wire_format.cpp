/*
 * Translates between the program's provider calls and two wire formats, Anthropic Messages and
 * Chat Completions. buildProviderRequest() writes the request, and applyProviderEvent() folds the
 * streamed events one at a time into a StreamProgress, which the caller reads for text, usage,
 * errors and completion. The remaining functions pull readable errors and model names out of plain
 * response bodies. Parsing is done without exceptions, so malformed JSON is treated as missing
 * data.
 */
#include "providers/wire_format.h"

#include <nlohmann/json.hpp>

namespace lumenary::server {
using nlohmann::json;

namespace {

// Missing or non-integer values count as 0; use has() where absent and zero must be told apart.
int64_t count(const json& object, const char* name) {
  if (!object.is_object()) return 0;
  auto it = object.find(name);
  return it != object.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

bool has(const json& object, const char* name) {
  return object.is_object() && object.contains(name) && object[name].is_number_integer();
}

// Accepts a plain string, an object with "message", or one of these nested under "error". For
// {"error":{"message":"bad"}} it calls itself once and returns "bad"; an unknown shape gives an
// empty string.
std::string errorOf(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_object()) {
    if (value.contains("message") && value["message"].is_string()) {
      return value["message"].get<std::string>();
    }
    if (value.contains("error")) return errorOf(value["error"]);
  }
  return {};
}

void applyAnthropic(const json& data, StreamProgress& p) {
  const std::string type = data.value("type", std::string());
  if (type == "message_start") {
    const json& usage = data["message"].is_object() ? data["message"]["usage"] : json();
    p.usage.input = count(usage, "input_tokens");
    p.usage.output = count(usage, "output_tokens");
    p.usage.cache_read = count(usage, "cache_read_input_tokens");
    p.usage.cache_write = count(usage, "cache_creation_input_tokens");
    p.usage_seen = p.usage_seen || usage.is_object();
  } else if (type == "content_block_delta") {
    const json& delta = data["delta"];
    // Other delta types are skipped, so only reply text reaches the user.
    if (delta.is_object() && delta.value("type", std::string()) == "text_delta" &&
        delta["text"].is_string()) {
      p.text += delta["text"].get<std::string>();
    }
  } else if (type == "message_delta") {
    // Counts here are cumulative for the call and replace earlier ones.
    const json& usage = data["usage"];
    // Replaced only when present: a message_delta carrying output_tokens alone must not reset the
    // input and cache counts from message_start.
    if (has(usage, "output_tokens")) p.usage.output = count(usage, "output_tokens");
    if (has(usage, "input_tokens")) p.usage.input = count(usage, "input_tokens");
    if (has(usage, "cache_read_input_tokens")) {
      p.usage.cache_read = count(usage, "cache_read_input_tokens");
    }
    if (has(usage, "cache_creation_input_tokens")) {
      p.usage.cache_write = count(usage, "cache_creation_input_tokens");
    }
    p.usage_seen = p.usage_seen || usage.is_object();
  } else if (type == "message_stop") {
    p.complete = true;
  } else if (type == "error") {
    std::string text = errorOf(data);
    p.error = text.empty() ? std::string("unknown error") : text;
  }
}

// Takes the raw text as well because "[DONE]" is not JSON and arrives in data as a discarded
// value.
void applyChatCompletions(const std::string& raw, const json& data, StreamProgress& p) {
  if (raw == "[DONE]") {
    p.complete = true;
    return;
  }
  if (!data.is_object()) return;
  if (data.contains("error") && !data["error"].is_null()) {
    std::string text = errorOf(data["error"]);
    p.error = text.empty() ? std::string("unknown error") : text;
    return;
  }
  const json& choices = data["choices"];
  if (choices.is_array() && !choices.empty() && choices[0].is_object()) {
    const json& choice = choices[0];
    const json& delta = choice.contains("delta") ? choice["delta"] : json();
    if (delta.is_object() && delta.contains("content") && delta["content"].is_string()) {
      p.text += delta["content"].get<std::string>();
    }
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
      // Not yet complete: with include_usage the token counts come in a later chunk, so stopping
      // here would lose them.
      p.finish_seen = true;
    }
  }
  // Read apart from choices, since the chunk that carries usage may have an empty choices array.
  const json& usage = data.contains("usage") ? data["usage"] : json();
  if (usage.is_object()) {
    const int64_t prompt = count(usage, "prompt_tokens");
    const int64_t cached = count(usage["prompt_tokens_details"], "cached_tokens");
    // prompt_tokens includes the cached ones, so they are taken out to avoid pricing them twice:
    // 1000 prompt and 800 cached give input 200 and cache_read 800. The comparison keeps input
    // from going negative.
    p.usage.input = prompt > cached ? prompt - cached : 0;
    p.usage.cache_read = cached;
    p.usage.output = count(usage, "completion_tokens");
    p.usage_seen = true;
  }
}

}  // namespace

// The formats differ in where the system prompt goes: a separate "system" field for Anthropic, the
// first message for Chat Completions. In both it is left out when empty. max_tokens is sent in the
// Anthropic form alone.
HttpStreamRequest buildProviderRequest(const ProviderCall& call) {
  HttpStreamRequest request;
  request.method = "POST";
  json messages = json::array();
  if (call.format == WireFormat::kAnthropicMessages) {
    for (const ContextMessage& m : call.messages) {
      messages.push_back({{"role", m.role}, {"content", m.text}});
    }
    json body = {{"model", call.model},
                 {"max_tokens", call.max_tokens},
                 {"stream", true},
                 {"messages", messages}};
    if (!call.system_prompt.empty()) body["system"] = call.system_prompt;
    request.url = call.base_url + "/v1/messages";
    request.headers = {"Content-Type: application/json", "Accept: text/event-stream",
                       "anthropic-version: 2023-06-01", "x-api-key: " + call.api_key};
    request.body = body.dump();
    return request;
  }
  if (!call.system_prompt.empty()) {
    messages.push_back({{"role", "system"}, {"content", call.system_prompt}});
  }
  for (const ContextMessage& m : call.messages) {
    messages.push_back({{"role", m.role}, {"content", m.text}});
  }
  json body = {{"model", call.model},
               {"stream", true},
               {"stream_options", {{"include_usage", true}}},
               {"messages", messages}};
  request.url = call.base_url + "/chat/completions";
  request.headers = {"Content-Type: application/json", "Accept: text/event-stream"};
  if (!call.api_key.empty()) request.headers.push_back("Authorization: Bearer " + call.api_key);
  request.body = body.dump();
  return request;
}

void applyProviderEvent(WireFormat format, const SseEvent& event, StreamProgress& progress) {
  json data = json::parse(event.data, nullptr, false);
  if (format == WireFormat::kAnthropicMessages) {
    if (data.is_object()) applyAnthropic(data, progress);
    return;
  }
  applyChatCompletions(event.data, data, progress);
}

// Falls back to the raw body, with line breaks and tabs turned into spaces, when no error message
// can be found in it. The result is at most 300 bytes long.
std::string providerErrorText(const std::string& body) {
  json data = json::parse(body, nullptr, false);
  std::string text = data.is_discarded() ? std::string() : errorOf(data);
  if (text.empty()) {
    text = body;
    for (char& c : text) {
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    }
  }
  if (text.size() > 300) {
    // Leaves room for the three dots. If a three-byte character starts at byte 296, byte 297 is a
    // continuation byte, so cut moves back to 296 and the whole character is dropped.
    size_t cut = 297;
    // Never split a UTF-8 sequence.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut) + "...";
  }
  return text;
}

// Accepts a list under "data" or, failing that, under "models". Entries without a non-empty string
// id are skipped, order and duplicates are kept, and an unreadable body gives an empty list.
std::vector<std::string> parseModelList(const std::string& body) {
  std::vector<std::string> ids;
  json data = json::parse(body, nullptr, false);
  const json* list = nullptr;
  if (data.is_object() && data.contains("data") && data["data"].is_array()) list = &data["data"];
  if (data.is_object() && !list && data.contains("models") && data["models"].is_array()) {
    list = &data["models"];
  }
  if (!list) return ids;
  for (const json& item : *list) {
    if (item.is_object() && item.contains("id") && item["id"].is_string() &&
        !item["id"].get<std::string>().empty()) {
      ids.push_back(item["id"].get<std::string>());
    }
  }
  return ids;
}

}  // namespace lumenary::server
