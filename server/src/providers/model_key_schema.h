// The user's provider keys (sealed) and the active model source. The steps are part of the one
// recorded schema order (app/schema_order.cpp); a step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 6: model_keys, model_sources.
inline constexpr SchemaStep kModelKeyTables{6, R"sql(
CREATE TABLE model_keys (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  provider TEXT NOT NULL,
  sealed_key TEXT NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, provider)
) WITHOUT ROWID;
CREATE TABLE model_sources (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  active_source TEXT NOT NULL
) WITHOUT ROWID;
)sql"};

}  // namespace lumenary::server
