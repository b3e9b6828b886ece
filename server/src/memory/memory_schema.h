// The user's memory: imported and synced sessions with their messages, and the concepts digestion
// found. The steps are part of the one recorded schema order (app/schema_order.cpp); a step that
// has shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 3: memory_sessions, memory_messages.
inline constexpr SchemaStep kMemorySessionTables{3, R"sql(
CREATE TABLE memory_sessions (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  source TEXT NOT NULL,
  external_id TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  content_hash TEXT NOT NULL DEFAULT '',
  digest TEXT,
  UNIQUE(user_id, source, external_id)
);
CREATE TABLE memory_messages (
  session_id TEXT NOT NULL REFERENCES memory_sessions(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  role TEXT NOT NULL,
  text TEXT NOT NULL,
  created_at INTEGER,
  PRIMARY KEY (session_id, position)
) WITHOUT ROWID;
)sql"};

// Version 9: memory_concepts.
inline constexpr SchemaStep kMemoryConceptTables{9, R"sql(
CREATE TABLE memory_concepts (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  sessions INTEGER NOT NULL,
  PRIMARY KEY (user_id, name)
) WITHOUT ROWID;
CREATE INDEX memory_sessions_undigested ON memory_sessions(user_id) WHERE digest IS NULL;
)sql"};

// Version 10: turns synced by the ingest agent keep the byte offset of their
// line in the session file: with the session id it names the turn for good.
inline constexpr SchemaStep kMemoryMessageOffsets{10, R"sql(
ALTER TABLE memory_messages ADD COLUMN source_offset INTEGER;
)sql"};

}  // namespace lumenary::server
