/*
 * Answers requests about a user's conversations from three sources: Store has the records,
 * ConversationTurns the messages and replies still being written, AnonymousThreads the owners of
 * conversations held in memory. The handlers that take a thread id confirm that the conversation
 * belongs to the requesting user before they read or delete anything. registerConversationRoutes
 * ties the handlers to their paths, and they share the objects passed to it.
 */
#include "conversations/conversation_routes.h"

#include "base/clock.h"
#include "http/json_response.h"
#include "usage/usage_meter.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

json usageJson(const std::string& thread_id, const UsageTotals& u) {
  return json{{"threadId", thread_id},
              {"costUsd", u.cost_usd},
              {"calls", u.calls},
              {"inputTokens", u.input},
              {"outputTokens", u.output},
              {"cacheReadTokens", u.cache_read},
              {"cacheWriteTokens", u.cache_write}};
}

Response notFound() { return errorResponse(404, "Conversation not found", "THREAD_NOT_FOUND"); }

// Reads only the store, so an anonymous conversation does not appear in the list although it can
// be opened by its id.
Response listSessions(Store& store, const User& user) {
  json sessions = json::array();
  for (const ThreadRecord& thread : store.threads(user.id)) {
    sessions.push_back({{"threadId", thread.id},
                        {"title", thread.title},
                        {"updatedAt", formatTimestamp(thread.updated_at)}});
  }
  return jsonResponse(200, json{{"sessions", sessions}});
}

Response sessionHistory(Store& store, ConversationTurns& turns, AnonymousThreads& anonymous,
                        const User& user, const std::string& thread_id) {
  auto thread = store.threadById(thread_id);
  // A missing record and another user's record take the same branch and end in the same 404, so
  // the answer does not reveal that a foreign id exists.
  if (!thread || thread->user_id != user.id) {
    if (anonymous.ownedBy(thread_id, user.id)) {
      return jsonResponse(
          200, json{{"threadId", thread_id}, {"title", ""}, {"messages", json::array()}});
    }
    return notFound();
  }
  return jsonResponse(200, json{{"threadId", thread_id},
                                {"title", thread->title},
                                {"updatedAt", formatTimestamp(thread->updated_at)},
                                {"messages", turns.messages(thread_id)}});
}

Response deleteSession(Store& store, ConversationTurns& turns, AnonymousThreads& anonymous,
                       const User& user, const std::string& thread_id) {
  if (anonymous.ownedBy(thread_id, user.id)) {
    anonymous.forget(thread_id);
    return jsonResponse(200, json{{"deleted", true}, {"threadId", thread_id}});
  }
  auto thread = store.threadById(thread_id);
  if (!thread || thread->user_id != user.id) return notFound();
  // A reply still being written is stopped first, so nothing writes into a deleted conversation.
  turns.stopLiveReply(thread_id);
  store.deleteThread(thread_id);
  return jsonResponse(200, json{{"deleted", true}, {"threadId", thread_id}});
}

Response sessionUsage(Store& store, AnonymousThreads& anonymous, const User& user,
                      const std::string& thread_id) {
  auto thread = store.threadById(thread_id);
  if (!thread || thread->user_id != user.id) {
    if (anonymous.ownedBy(thread_id, user.id)) {
      // An anonymous conversation is answered with default-constructed totals, without asking the
      // database.
      return jsonResponse(200, usageJson(thread_id, UsageTotals{}));
    }
    return notFound();
  }
  return jsonResponse(200, usageJson(thread_id, threadUsage(store.database(), user.id, thread_id)));
}

}  // namespace

// The handlers keep references to store, turns and anonymous, so all three must outlive the table.
void registerConversationRoutes(RouteTable<User>& table, Store& store, ConversationTurns& turns,
                                AnonymousThreads& anonymous) {
  table.route("GET", "/sessions",
              [&store](const User& user, auto&, auto&) { return listSessions(store, user); });
  table.route("GET", "/sessions/*", [&](const User& user, auto&, auto& s) {
    return sessionHistory(store, turns, anonymous, user, s[1]);
  });
  table.route("DELETE", "/sessions/*", [&](const User& user, auto&, auto& s) {
    return deleteSession(store, turns, anonymous, user, s[1]);
  });
  table.route("GET", "/usage/sessions/*", [&](const User& user, auto&, auto& s) {
    // The index counts path segments from 0: in /usage/sessions/abc the id is s[2], while in
    // /sessions/abc it is s[1].
    return sessionUsage(store, anonymous, user, s[2]);
  });
}

}  // namespace lumenary::server
