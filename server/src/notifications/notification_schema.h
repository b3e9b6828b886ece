// The user's notifications. The steps are part of the one recorded schema order
// (app/schema_order.cpp); a step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 8: notifications.
inline constexpr SchemaStep kNotificationTables{8, R"sql(
CREATE TABLE notifications (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  chat_thread_id TEXT,
  build_id TEXT,
  created_at INTEGER NOT NULL,
  read_at INTEGER,
  claimed_at INTEGER
);
CREATE INDEX notifications_user ON notifications(user_id, read_at);
)sql"};

}  // namespace lumenary::server
