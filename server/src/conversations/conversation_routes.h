// The conversation operations: the user's conversations (/sessions), one
// conversation's messages, its deletion, and what its model calls cost
// (/usage/sessions/{id}). Anonymous conversations answer as empty.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "conversations/anonymous_threads.h"
#include "http/router.h"
#include "storage/store.h"

namespace lumenary::server {

// What a conversation holds besides its record: its turns, written by runs.
class ConversationTurns {
 public:
  virtual ~ConversationTurns() = default;
  // The stored conversation's messages, oldest first.
  virtual nlohmann::json messages(const std::string& thread_id) = 0;
  // Stops a reply still being written into the conversation.
  virtual void stopLiveReply(const std::string& thread_id) = 0;
};

void registerConversationRoutes(RouteTable<User>& table, Store& store, ConversationTurns& turns,
                                AnonymousThreads& anonymous);

}  // namespace lumenary::server
