// The earlier turns of a conversation sent with a provider call. Turns are
// kept whole (a user message with its reply) and dropped oldest first until
// they fit the character budget; a turn whose reply has no text is left out,
// so the messages always alternate user, assistant, …, user.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "providers/wire_format.h"
#include "storage/store.h"

namespace lumenary::server {

struct EarlierTurn {
  std::string user;
  std::string assistant;
};

// The stored conversation's turns so far, oldest first, with their reply text.
std::vector<EarlierTurn> earlierTurns(Store& store, const std::string& thread_id);

std::vector<ContextMessage> contextMessages(const std::vector<EarlierTurn>& earlier,
                                            const std::string& message, int64_t budget_chars);

}  // namespace lumenary::server
