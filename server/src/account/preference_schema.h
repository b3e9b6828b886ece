// The interface's preferences, one JSON object per user. The steps are part of the one recorded
// schema order (app/schema_order.cpp); a step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 2: preferences.
inline constexpr SchemaStep kPreferenceTables{2, R"sql(
CREATE TABLE preferences (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  body TEXT NOT NULL
) WITHOUT ROWID;
)sql"};

}  // namespace lumenary::server
