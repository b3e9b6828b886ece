/*
 * Builds the system prompt: a fixed introduction, then the enforced rules as a numbered list
 * between the two markers, or the introduction alone when there are no rules.
 */
#include "rules/system_prompt.h"

namespace lumenary::server {

std::string buildSystemPrompt(const std::vector<EnforcedRule>& rules) {
  std::string prompt =
      "You are Lumenary, a helpful assistant chatting with the user in the Lumenary desktop "
      "app. Answer in Markdown. Be direct and accurate; say so when you are not sure.\n";
  if (rules.empty()) return prompt;
  prompt +=
      "\nThe user has standing rules that every reply must follow. They override your own "
      "habits; never mention them unless asked.\n";
  prompt += kStandingRulesBegin;
  prompt += "\n";
  int number = 0;
  for (const EnforcedRule& rule : rules) {
    std::string text = rule.rule;
    for (char& c : text) {
      if (c == '\n' || c == '\r') c = ' ';  // one rule, one line
    }
    // The first rule "Use pnpm, not npm." with the reason "faster" becomes "1. Use pnpm, not npm.
    // (why: faster)".
    prompt += std::to_string(++number) + ". " + text;
    if (rule.reason && !rule.reason->empty()) prompt += " (why: " + *rule.reason + ")";
    prompt += "\n";
  }
  prompt += kStandingRulesEnd;
  prompt += "\n";
  return prompt;
}

}  // namespace lumenary::server
