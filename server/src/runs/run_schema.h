// The runs and their numbered event logs. The steps are part of the one recorded schema order
// (app/schema_order.cpp); a step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 1: runs, run_events.
inline constexpr SchemaStep kRunTables{1, R"sql(
CREATE TABLE runs (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  thread_id TEXT NOT NULL REFERENCES threads(id) ON DELETE CASCADE,
  idempotency_key TEXT NOT NULL,
  state TEXT NOT NULL,
  requested_model TEXT NOT NULL,
  selected_model TEXT NOT NULL,
  message TEXT NOT NULL,
  turn_order INTEGER NOT NULL,
  message_seq INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  error_text TEXT,
  calls INTEGER NOT NULL DEFAULT 0,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  UNIQUE(user_id, idempotency_key)
);
CREATE INDEX runs_thread ON runs(thread_id, turn_order);
CREATE INDEX runs_state ON runs(state);
CREATE TABLE run_events (
  run_id TEXT NOT NULL REFERENCES runs(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  type TEXT NOT NULL,
  data TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (run_id, seq)
) WITHOUT ROWID;
)sql"};

}  // namespace lumenary::server
