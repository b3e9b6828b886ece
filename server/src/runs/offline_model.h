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

#include "providers/catalog.h"
#include "runs/script.h"

namespace lumenary::server {

struct ModelRequest {
  std::string model;  // the selected model
  std::string message;
  std::string thread_id;
  int64_t turn_number = 1;                  // this turn's number in the conversation, from 1
  std::vector<std::string> standing_rules;  // the user's enforced rules, in order
};

Script composeReply(const ModelRequest& request, const Pace& pace);

// Splits reply text into the pieces streamed as "token" events: each word with
// the white space that follows it. Joining the pieces gives the text back.
std::vector<std::string> splitIntoTokens(const std::string& text);

}  // namespace lumenary::server
