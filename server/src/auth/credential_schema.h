// The sign-in tables: users, their credentials (hashes only) and one-time codes. The steps are part
// of the one recorded schema order (app/schema_order.cpp); a step that has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 1: users, tokens, auth_codes.
inline constexpr SchemaStep kCredentialTables{1, R"sql(
CREATE TABLE users (
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL UNIQUE COLLATE NOCASE,
  created_at INTEGER NOT NULL
);
CREATE TABLE tokens (
  hash TEXT PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL,
  user_id TEXT NOT NULL REFERENCES users(id),
  session_id TEXT NOT NULL,
  expires_at INTEGER,
  revoked_at INTEGER,
  last_used_at INTEGER,
  name TEXT NOT NULL DEFAULT '',
  prefix TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE INDEX tokens_session ON tokens(session_id);
CREATE TABLE auth_codes (
  hash TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  redirect_uri TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  used_at INTEGER
);
)sql"};

}  // namespace lumenary::server
