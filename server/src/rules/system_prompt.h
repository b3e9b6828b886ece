// The system prompt of every provider call. It has one clearly marked place
// for the user's enforced standing rules, between the markers below; the
// rules come from the store (enforced_rules) in the order they were added.
// Pure; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "storage/store.h"

namespace lumenary::server {

inline constexpr const char* kStandingRulesBegin = "<standing_rules>";
inline constexpr const char* kStandingRulesEnd = "</standing_rules>";

std::string buildSystemPrompt(const std::vector<EnforcedRule>& rules);

}  // namespace lumenary::server
