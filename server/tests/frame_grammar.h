// The client's rules for run replay frames, restated for tests: given one
// record of a replay body, the refusal message the client would give, or
// nothing when the client accepts it.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace lumenary::testing {

std::optional<std::string> refuseCanonicalFrame(const nlohmann::json& frame);
bool validChatEvent(const nlohmann::json& event, const std::string& type);
bool validTimestamp(const std::string& text);

}  // namespace lumenary::testing
