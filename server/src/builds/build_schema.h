// Builds and their work-event logs. The steps are part of the one recorded schema order
// (app/schema_order.cpp); a step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 8: builds, build_events.
inline constexpr SchemaStep kBuildTables{8, R"sql(
CREATE TABLE builds (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  chat_thread_id TEXT,
  scenario TEXT NOT NULL,
  identifier TEXT NOT NULL,
  title TEXT NOT NULL,
  seeded_intent TEXT NOT NULL,
  status TEXT NOT NULL,
  phase TEXT NOT NULL,
  usage TEXT NOT NULL,
  pr_urls TEXT NOT NULL,
  steerer TEXT,
  error TEXT,
  started_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  ended_at INTEGER,
  steps_done INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX builds_user ON builds(user_id, started_at);
CREATE INDEX builds_status ON builds(status);
CREATE TABLE build_events (
  build_id TEXT NOT NULL REFERENCES builds(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  type TEXT NOT NULL,
  record TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (build_id, seq)
) WITHOUT ROWID;
)sql"};

}  // namespace lumenary::server
