// One row per model call. The steps are part of the one recorded schema order
// (app/schema_order.cpp); a step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 6: usage_records.
inline constexpr SchemaStep kUsageTables{6, R"sql(
CREATE TABLE usage_records (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  occurred_at INTEGER NOT NULL,
  workload TEXT NOT NULL,
  subsystem TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT '',
  model TEXT NOT NULL,
  provider TEXT NOT NULL,
  thread_id TEXT,
  run_id TEXT,
  input_tokens INTEGER NOT NULL DEFAULT 0,
  output_tokens INTEGER NOT NULL DEFAULT 0,
  cache_read_tokens INTEGER NOT NULL DEFAULT 0,
  cache_write_tokens INTEGER NOT NULL DEFAULT 0,
  cost_usd REAL NOT NULL DEFAULT 0,
  lumenary_cost_usd REAL NOT NULL DEFAULT 0
);
CREATE INDEX usage_records_user_time ON usage_records(user_id, occurred_at);
CREATE INDEX usage_records_thread ON usage_records(thread_id);
)sql"};

}  // namespace lumenary::server
