/*
 * Rebuilds a thread's past turns from its stored runs and chooses which of them go with a new
 * message. earlierTurns joins each run's "chat.token" deltas into one reply; contextMessages then
 * walks back from the newest turn until the budget is spent.
 */
#include "providers/conversation_context.h"

#include <nlohmann/json.hpp>

namespace lumenary::server {

std::vector<EarlierTurn> earlierTurns(Store& store, const std::string& thread_id) {
  std::vector<EarlierTurn> turns;
  for (const RunRecord& run : store.runsOfThread(thread_id)) {
    std::string reply;
    for (const EventRecord& event : store.eventsAfter(run.id, 0)) {
      if (event.type != "chat.token") continue;
      // With exceptions off, bad JSON gives a discarded value that is not an object, so the event
      // is skipped.
      nlohmann::json data = nlohmann::json::parse(event.data, nullptr, false);
      if (data.is_object() && data.contains("delta") && data["delta"].is_string()) {
        reply += data["delta"].get<std::string>();
      }
    }
    turns.push_back(EarlierTurn{run.message, std::move(reply)});
  }
  return turns;
}

std::vector<ContextMessage> contextMessages(const std::vector<EarlierTurn>& earlier,
                                            const std::string& message, int64_t budget_chars) {
  size_t first = earlier.size();
  int64_t used = 0;
  while (first > 0) {
    const EarlierTurn& turn = earlier[first - 1];
    if (turn.assistant.empty()) {
      --first;  // skipped below as well
      continue;
    }
    const int64_t size = static_cast<int64_t>(turn.user.size() + turn.assistant.size());
    // Sizes are in bytes, and the new message is not counted. For turns of 40, 50 and 30 with a
    // budget of 90, 30 + 50 = 80 fits and 120 does not, so the oldest is dropped.
    if (used + size > budget_chars) break;
    used += size;
    --first;
  }
  std::vector<ContextMessage> messages;
  for (size_t i = first; i < earlier.size(); ++i) {
    if (earlier[i].assistant.empty()) continue;
    messages.push_back(ContextMessage{"user", earlier[i].user});
    messages.push_back(ContextMessage{"assistant", earlier[i].assistant});
  }
  messages.push_back(ContextMessage{"user", message});
  return messages;
}

}  // namespace lumenary::server
