// Notifications of a user: what the service tells the owner of a build when
// it ends. Each is delivered on the notification stream until it is read or
// claimed; a claim is granted once (the UPDATE only matches an unclaimed row,
// and the store is used from one thread), so two clients racing to post the
// report turn for the same notification cannot both win.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.h"

namespace lumenary::server {

struct NotificationRecord {
  int64_t seq = 0;  // creation order
  std::string id;
  std::string user_id;
  std::string kind;
  std::string title;
  std::string body;
  std::optional<std::string> chat_thread_id;
  std::optional<std::string> build_id;
  int64_t created_at = 0;
  std::optional<int64_t> read_at;
  std::optional<int64_t> claimed_at;
};

nlohmann::json notificationJson(const NotificationRecord& record);

class NotificationStore {
 public:
  explicit NotificationStore(Database& db) : db_(db) {}

  // Stores a new notification (id and seq are filled in) and returns it.
  NotificationRecord create(NotificationRecord record);
  // Unread first, then newest first.
  std::vector<NotificationRecord> list(const std::string& user_id, int64_t limit);
  // Neither read nor claimed, created after `after_seq`, oldest first.
  std::vector<NotificationRecord> pendingAfter(const std::string& user_id, int64_t after_seq);
  std::optional<NotificationRecord> byId(const std::string& id, const std::string& user_id);
  // False when the user has no such notification.
  bool markRead(const std::string& id, const std::string& user_id, int64_t now);
  // Nothing when the user has no such notification; else whether this call won the claim.
  std::optional<bool> claim(const std::string& id, const std::string& user_id, int64_t now);

 private:
  Database& db_;
};

}  // namespace lumenary::server
