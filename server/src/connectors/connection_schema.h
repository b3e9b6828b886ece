// Connected services (keys sealed) and authorisations in flight. The steps are part of the one
// recorded schema order (app/schema_order.cpp); a step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 4: connections, connector_authorisations.
inline constexpr SchemaStep kConnectionTables{4, R"sql(
CREATE TABLE connections (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  connector_id TEXT NOT NULL,
  sealed_secret TEXT NOT NULL,
  connected_at INTEGER NOT NULL,
  PRIMARY KEY (user_id, connector_id)
) WITHOUT ROWID;
CREATE TABLE connector_authorisations (
  state_hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  connector_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql"};

}  // namespace lumenary::server
