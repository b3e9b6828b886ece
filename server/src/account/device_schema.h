// The user's devices. The steps are part of the one recorded schema order (app/schema_order.cpp); a
// step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 7: devices.
inline constexpr SchemaStep kDeviceTables{7, R"sql(
CREATE TABLE devices (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  install_id TEXT NOT NULL,
  name TEXT NOT NULL,
  custom_name TEXT NOT NULL DEFAULT '',
  platform TEXT NOT NULL DEFAULT '',
  model TEXT,
  is_primary INTEGER NOT NULL DEFAULT 0,
  last_seen_at INTEGER,
  created_at INTEGER NOT NULL,
  UNIQUE(user_id, install_id)
);
CREATE UNIQUE INDEX devices_one_primary ON devices(user_id) WHERE is_primary = 1;
)sql"};

}  // namespace lumenary::server
