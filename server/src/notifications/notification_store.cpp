/*
 * Stores each user's notifications as database rows and turns them into records and JSON. Queries
 * that return whole records select kColumns and pass every row through readNotification, so the
 * two must agree on column order. markRead and claim first look the row up by id and user, then
 * run an UPDATE whose WHERE clause lets just the first such change through. All methods share one
 * connection, which matters to claim because it reads that connection's change count.
 */
#include "notifications/notification_store.h"

#include "base/clock.h"
#include "base/ids.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

// The order is fixed by the column numbers in readNotification: seq is 0 and claimed_at is 10. A
// new column goes at the end here and gets the next number there.
const char* const kColumns =
    "seq, id, user_id, kind, title, body, chat_thread_id, build_id, created_at, read_at, "
    "claimed_at";

// Call it only after step() has returned true for `s`. Columns count from 0 here, while bind
// parameters count from 1.
NotificationRecord readNotification(Statement& s) {
  NotificationRecord n;
  n.seq = s.integer(0);
  n.id = s.text(1);
  n.user_id = s.text(2);
  n.kind = s.text(3);
  n.title = s.text(4);
  n.body = s.text(5);
  n.chat_thread_id = s.optionalText(6);
  n.build_id = s.optionalText(7);
  n.created_at = s.integer(8);
  n.read_at = s.optionalInteger(9);
  n.claimed_at = s.optionalInteger(10);
  return n;
}

}  // namespace

json notificationJson(const NotificationRecord& n) {
  json out = {{"id", n.id},
              {"kind", n.kind},
              {"title", n.title},
              {"body", n.body},
              {"createdAt", formatTimestamp(n.created_at)},
              {"read", n.read_at.has_value()},
              {"claimed", n.claimed_at.has_value()}};
  // Without a value the key is left out altogether, not sent as null.
  if (n.chat_thread_id) out["chatThreadId"] = *n.chat_thread_id;
  if (n.build_id) out["buildId"] = *n.build_id;
  return out;
}

NotificationRecord NotificationStore::create(NotificationRecord n) {
  n.id = newId("ntf_");
  db_.prepare(
         "INSERT INTO notifications (id, user_id, kind, title, body, chat_thread_id, build_id, "
         "created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, n.id)
      .bind(2, n.user_id)
      .bind(3, n.kind)
      .bind(4, n.title)
      .bind(5, n.body)
      .bind(6, n.chat_thread_id)
      .bind(7, n.build_id)
      .bind(8, n.created_at)
      .run();
  // The INSERT names no seq, so the database assigns it; the row is found again by its fresh id.
  Statement s = db_.prepare("SELECT seq FROM notifications WHERE id = ?");
  s.bind(1, n.id);
  if (s.step()) n.seq = s.integer(0);
  return n;
}

std::vector<NotificationRecord> NotificationStore::list(const std::string& user_id, int64_t limit) {
  // `read_at IS NOT NULL` is 0 for unread and 1 for read rows, so unread ones sort first. With seq
  // 5 read and seq 4 and 3 unread, the result is 4, 3, 5, and a limit of 2 drops the read one.
  Statement s = db_.prepare(std::string("SELECT ") + kColumns +
                            " FROM notifications WHERE user_id = ? ORDER BY read_at IS NOT NULL, "
                            "seq DESC LIMIT ?");
  s.bind(1, user_id).bind(2, limit);
  std::vector<NotificationRecord> out;
  while (s.step()) out.push_back(readNotification(s));
  return out;
}

std::vector<NotificationRecord> NotificationStore::pendingAfter(const std::string& user_id,
                                                                int64_t after_seq) {
  Statement s = db_.prepare(std::string("SELECT ") + kColumns +
                            " FROM notifications WHERE user_id = ? AND seq > ? AND read_at IS "
                            "NULL AND claimed_at IS NULL ORDER BY seq");
  s.bind(1, user_id).bind(2, after_seq);
  std::vector<NotificationRecord> out;
  while (s.step()) out.push_back(readNotification(s));
  return out;
}

std::optional<NotificationRecord> NotificationStore::byId(const std::string& id,
                                                          const std::string& user_id) {
  Statement s = db_.prepare(std::string("SELECT ") + kColumns +
                            " FROM notifications WHERE id = ? AND user_id = ?");
  s.bind(1, id).bind(2, user_id);
  if (!s.step()) return std::nullopt;
  return readNotification(s);
}

bool NotificationStore::markRead(const std::string& id, const std::string& user_id, int64_t now) {
  // The UPDATE matches no row both for an unknown id and for one already read, so this lookup
  // tells them apart. Marking twice returns true and keeps the first read_at.
  if (!byId(id, user_id)) return false;
  db_.prepare(
         "UPDATE notifications SET read_at = ? WHERE id = ? AND user_id = ? AND read_at IS NULL")
      .bind(1, now)
      .bind(2, id)
      .bind(3, user_id)
      .run();
  return true;
}

std::optional<bool> NotificationStore::claim(const std::string& id, const std::string& user_id,
                                             int64_t now) {
  // Separates "no such notification" (nothing) from "already claimed" (false), which the UPDATE
  // alone cannot do.
  if (!byId(id, user_id)) return std::nullopt;
  // A claimed notification has been handled, so it also counts as read.
  db_.prepare(
         "UPDATE notifications SET claimed_at = ?, read_at = COALESCE(read_at, ?) WHERE id = ? "
         "AND user_id = ? AND claimed_at IS NULL")
      .bind(1, now)
      .bind(2, now)
      .bind(3, id)
      .bind(4, user_id)
      .run();
  // The count is 1 when this call set claimed_at and 0 when an earlier claim had. No other write
  // may run on this connection between the UPDATE and this line.
  return db_.changes() == 1;
}

}  // namespace lumenary::server
