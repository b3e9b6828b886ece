// Standing rules: the ones enforced on every run, and the mined suggestions with their last mining
// pass. The steps are part of the one recorded schema order (app/schema_order.cpp); a step that has
// shipped never changes.
#pragma once

#include "storage/migrations.h"

namespace lumenary::server {

// Version 3: enforced_rules.
inline constexpr SchemaStep kEnforcedRuleTables{3, R"sql(
CREATE TABLE enforced_rules (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  rule TEXT NOT NULL,
  reason TEXT,
  source TEXT NOT NULL DEFAULT 'manual',
  created_at INTEGER NOT NULL
);
CREATE INDEX enforced_rules_user ON enforced_rules(user_id, created_at);
)sql"};

// Version 5: mined_rules, rule_mining.
inline constexpr SchemaStep kMinedRuleTables{5, R"sql(
CREATE TABLE mined_rules (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  id TEXT NOT NULL,
  rule TEXT NOT NULL,
  occurrences INTEGER NOT NULL,
  reason TEXT NOT NULL DEFAULT '',
  quote TEXT NOT NULL DEFAULT '',
  evidence TEXT NOT NULL DEFAULT '[]',
  status TEXT NOT NULL DEFAULT 'open',
  position INTEGER NOT NULL,
  PRIMARY KEY (user_id, id)
) WITHOUT ROWID;
CREATE TABLE rule_mining (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  fingerprint TEXT NOT NULL,
  mined_at INTEGER NOT NULL
) WITHOUT ROWID;
)sql"};

}  // namespace lumenary::server
