// The conversations table. The steps are part of the one recorded schema order
// (app/schema_order.cpp); a step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 1: threads.
inline constexpr SchemaStep kThreadTables{1, R"sql(
CREATE TABLE threads (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX threads_user ON threads(user_id, updated_at);
)sql"};

}  // namespace lumenary::server
