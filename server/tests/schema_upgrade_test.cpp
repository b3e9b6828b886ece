// A database written by the previous release must open with every row kept:
// the schema steps below are that release's, copied verbatim, and a database
// left at any of its versions is upgraded by the store to the latest.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "server_process.h"
#include "storage/database.h"
#include "storage/migrations.h"
#include "storage/store.h"

namespace lumenary::testing {
namespace {

using server::Database;
using server::Statement;
using server::Store;

// Entry i takes a database from version i to version i + 1, so the first makes version 1 and the
// tenth makes version 10. The order matters: the ninth entry indexes memory_sessions and the tenth
// alters memory_messages, both created by the third. An edit or a swap here would test databases
// that the previous release never wrote.
const char* const kPreviousRelease[] = {
    R"sql(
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
CREATE TABLE threads (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id),
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX threads_user ON threads(user_id, updated_at);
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
)sql",
    R"sql(
CREATE TABLE preferences (
  user_id TEXT PRIMARY KEY REFERENCES users(id) ON DELETE CASCADE,
  body TEXT NOT NULL
) WITHOUT ROWID;
)sql",
    R"sql(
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
CREATE TABLE enforced_rules (
  id TEXT PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  rule TEXT NOT NULL,
  reason TEXT,
  source TEXT NOT NULL DEFAULT 'manual',
  created_at INTEGER NOT NULL
);
CREATE INDEX enforced_rules_user ON enforced_rules(user_id, created_at);
)sql",
    R"sql(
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
CREATE TABLE feedback (
  id INTEGER PRIMARY KEY,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  message TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX feedback_created ON feedback(created_at);
)sql",
    R"sql(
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
)sql",
    R"sql(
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
)sql",
    R"sql(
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
)sql",
    R"sql(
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
CREATE TABLE notifications (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE,
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  chat_thread_id TEXT,
  build_id TEXT,
  created_at INTEGER NOT NULL,
  read_at INTEGER,
  claimed_at INTEGER
);
CREATE INDEX notifications_user ON notifications(user_id, read_at);
)sql",
    R"sql(
CREATE TABLE memory_concepts (
  user_id TEXT NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  sessions INTEGER NOT NULL,
  PRIMARY KEY (user_id, name)
) WITHOUT ROWID;
CREATE INDEX memory_sessions_undigested ON memory_sessions(user_id) WHERE digest IS NULL;
)sql",
    // Turns synced by the ingest agent keep the byte offset of their line in
    // the session file: with the session id it names the turn for good.
    R"sql(
ALTER TABLE memory_messages ADD COLUMN source_offset INTEGER;
)sql",
};

// Versions count from 1 without gaps, so the number of entries is also the last version: ten
// entries, version 10.
constexpr int kPreviousLatest = static_cast<int>(std::size(kPreviousRelease));

// Rows for the tables each version created, one or two per table.
const std::map<int, std::vector<const char*>> kRowsByVersion = {
    {1,
     {"INSERT INTO users VALUES ('user_1', 'ada@localhost', 1)",
      "INSERT INTO tokens (hash, id, kind, user_id, session_id, expires_at, name, prefix, "
      "created_at) VALUES ('h1', 'tok_1', 'api', 'user_1', 'tok_1', NULL, 'agent', 'lmn_ab', 2)",
      "INSERT INTO auth_codes VALUES ('c1', 'user_1', 'http://localhost:4747/callback', 9, NULL)",
      "INSERT INTO threads VALUES ('thr_1', 'user_1', 'First', 3, 4)",
      "INSERT INTO runs (id, user_id, thread_id, idempotency_key, state, requested_model, "
      "selected_model, message, turn_order, message_seq, created_at, updated_at, calls, "
      "output_tokens, cost_usd) VALUES ('run_1', 'user_1', 'thr_1', 'key_1', 'succeeded', "
      "'demo', 'demo', 'hello', 0, 0, 3, 4, 1, 12, 0.5)",
      "INSERT INTO run_events VALUES ('run_1', 1, 'run.accepted', '{}', 3)",
      "INSERT INTO run_events VALUES ('run_1', 2, 'chat.token', '{\"content\":\"hi\"}', 4)"}},
    {2, {"INSERT INTO preferences VALUES ('user_1', '{\"zoom\":1.1}')"}},
    {3,
     {"INSERT INTO memory_sessions (id, user_id, source, external_id, title, created_at, "
      "updated_at) VALUES ('mem_1', 'user_1', 'chatgpt', 'ext', 'Imported', 5, 6)",
      "INSERT INTO memory_messages VALUES ('mem_1', 0, 'user', 'use tabs', 5)",
      "INSERT INTO enforced_rules VALUES ('rule_1', 'user_1', 'Use tabs', NULL, 'manual', 7)"}},
    {4,
     {"INSERT INTO connections VALUES ('user_1', 'github', 'sealed', 8)",
      "INSERT INTO connector_authorisations VALUES ('s1', 'user_1', 'github', 9)",
      "INSERT INTO feedback (user_id, kind, message, created_at) VALUES ('user_1', 'bug', 'x', "
      "10)"}},
    {5,
     {"INSERT INTO mined_rules (user_id, id, rule, occurrences, position) VALUES ('user_1', "
      "'m1', 'No emojis', 3, 0)",
      "INSERT INTO rule_mining VALUES ('user_1', '1:6:6', 11)"}},
    {6,
     {"INSERT INTO model_keys VALUES ('user_1', 'anthropic', 'sealed', 12)",
      "INSERT INTO model_sources VALUES ('user_1', 'anthropic')",
      "INSERT INTO usage_records (id, user_id, occurred_at, workload, subsystem, model, "
      "provider, thread_id, run_id) VALUES ('use_1', 'user_1', 13, 'chat', 'chat', 'demo', "
      "'lumenary', 'thr_1', 'run_1')"}},
    {7,
     {"INSERT INTO devices (id, user_id, install_id, name, is_primary, created_at) VALUES "
      "('dev_1', 'user_1', 'inst', 'Laptop', 1, 14)"}},
    {8,
     {"INSERT INTO builds (id, user_id, scenario, identifier, title, seeded_intent, status, "
      "phase, usage, pr_urls, started_at, updated_at) VALUES ('bld_1', 'user_1', 'fix', 'B-1', "
      "'Fix', 'intent', 'done', 'review', '{}', '[]', 15, 16)",
      "INSERT INTO build_events VALUES ('bld_1', 1, 'status', '{}', 15)",
      "INSERT INTO notifications (id, user_id, kind, title, body, created_at) VALUES ('n_1', "
      "'user_1', 'build_done', 'Done', 'Body', 16)"}},
    {9, {"INSERT INTO memory_concepts VALUES ('user_1', 'tabs', 1)"}},
};

// Reads one number from the first column of the first row. A query without rows gives -1, which
// COUNT(*) cannot return, so the callers can tell "no row" from a count of zero.
int64_t integer(Database& db, const std::string& sql) {
  Statement s = db.prepare(sql);
  return s.step() ? s.integer(0) : -1;
}

using Columns = std::map<std::string, std::vector<std::string>>;  // table → columns

Columns columnsOf(Database& db) {
  Columns columns;
  Statement s = db.prepare(
      "SELECT m.name, c.name FROM sqlite_master m, pragma_table_info(m.name) c "
      "WHERE m.type = 'table' AND m.name NOT LIKE 'sqlite_%' ORDER BY m.name, c.cid");
  while (s.step()) columns[s.text(0)].push_back(s.text(1));
  return columns;
}

// The rows of every table named in `columns`, as quoted text in a stable order.
std::map<std::string, std::vector<std::string>> rowsOf(Database& db, const Columns& columns) {
  std::map<std::string, std::vector<std::string>> rows;
  for (const auto& [table, names] : columns) {
    // Builds one text expression per table, so that a row compares as a single string whatever its
    // columns are. For preferences it selects quote("user_id") || '|' || quote("body") || '|', and
    // the seeded row reads 'user_1'|'{"zoom":1.1}'| with the quotes included.
    std::string select = "SELECT ''";
    // quote() writes a NULL as the word NULL. Without it one NULL column, such as the used_at of
    // the seeded auth code, would make the whole concatenation NULL and hide the other values. It
    // also keeps the text '1' apart from the number 1.
    for (const std::string& name : names) select += " || quote(\"" + name + "\") || '|'";
    Statement s = db.prepare(select + " FROM \"" + table + "\"");
    // Indexing the map creates the entry even when the table has no rows, so an empty table
    // appears in both snapshots instead of being missing from them.
    std::vector<std::string>& out = rows[table];
    while (s.step()) out.push_back(s.text(0));
    // The query has no ORDER BY, so SQLite promises no row order. Sorting keeps an upgrade that
    // stores the rows in another order from looking like a change of content.
    std::sort(out.begin(), out.end());
  }
  return rows;
}

// The schema as SQLite records it: every table and index with its SQL.
std::vector<std::string> schemaOf(Database& db) {
  // Two schemas are equal here only if their SQL text is equal, spacing included, since
  // sqlite_master keeps the statements as text. The indexes SQLite makes for PRIMARY KEY and
  // UNIQUE have a NULL sql, but their names start with sqlite_ and the filter drops them. COALESCE
  // keeps any other NULL from blanking a whole line.
  Statement s = db.prepare(
      "SELECT type || ' ' || name || ' ' || COALESCE(sql, '') FROM sqlite_master "
      "WHERE name NOT LIKE 'sqlite_%' ORDER BY type, name");
  std::vector<std::string> out;
  while (s.step()) out.push_back(s.text(0));
  return out;
}

// The parameter is the version at which the old database is left before the store opens it, from 1
// to kPreviousLatest. A larger number would read past the end of kPreviousRelease.
class PreviousRelease : public ::testing::TestWithParam<int> {};

// Builds a database with the old steps, records its columns and rows, and closes it. The store
// then opens the same directory, and the test compares version, rows, references and schema with
// what is expected.
TEST_P(PreviousRelease, DatabaseUpgradesWithEveryRowKept) {
  const int version = GetParam();
  TempDir dir;
  Columns columns;
  std::map<std::string, std::vector<std::string>> before;
  {
    // This block ends the connection before the store opens the file. The file name has to be the
    // one the store uses, or the store would start an empty database beside this one and the row
    // comparison would fail.
    Database db(dir.path() / "lumenary.db");
    // The index starts at 0 and versions at 1: for version 5 the loop runs entries 0 to 4 and sets
    // user_version to 1, 2, 3, 4 and finally 5.
    for (int step = 0; step < version; ++step) {
      db.exec("BEGIN");
      db.exec(kPreviousRelease[step]);
      db.exec("PRAGMA user_version = " + std::to_string(step + 1));
      db.exec("COMMIT");
      // Rows go in right after their version's step, while the tables still have the shape the
      // INSERTs were written for. The memory_messages row gives five values without naming
      // columns, which fits version 3 but would fail once version 10 has added source_offset.
      // Version 10 has no rows of its own, hence the lookup with find.
      if (auto rows = kRowsByVersion.find(step + 1); rows != kRowsByVersion.end()) {
        for (const char* sql : rows->second) db.exec(sql);
      }
    }
    // Taken before the upgrade, so both snapshots select the same old columns. From version 5, for
    // example, source_offset does not exist yet and is left out of the later comparison too.
    columns = columnsOf(db);
    before = rowsOf(db, columns);
  }
  std::vector<std::string> upgraded_schema;
  {
    // Opening the store is what runs the upgrade; the test makes no separate call for it. From
    // version 10 there is no step of this list left to apply, and the rows must come through that
    // as well.
    Store store(dir.path());
    Database& db = store.database();
    // The expected number comes from the list above, so it holds only while the store's own latest
    // version is 10 too. A new step in the store has to be matched here.
    EXPECT_EQ(integer(db, "PRAGMA user_version"), kPreviousLatest);
    // Every row is still there with the values it had (columns added since
    // are not compared).
    EXPECT_EQ(rowsOf(db, columns), before);
    // Guards against an empty comparison: if no rows had been seeded, the two snapshots would be
    // equal without proving anything. Version 1 alone contributes seven rows.
    size_t count = 0;
    for (const auto& [table, rows] : before) count += rows.size();
    EXPECT_GT(count, 0u);
    // foreign_key_check returns one row for each broken reference and none when all hold, so the
    // -1 of integer() is the good result here.
    EXPECT_EQ(integer(db, "PRAGMA foreign_key_check"), -1) << "no row lost its parent";
    upgraded_schema = schemaOf(db);
    // The store reads what the old release wrote.
    ASSERT_TRUE(store.userById("user_1").has_value());
    // The seeded events have seq 1 and 2, and the bound is exclusive, so asking for those after 0
    // returns both.
    EXPECT_EQ(store.eventsAfter("run_1", 0).size(), 2u);
  }
  // An upgraded database has exactly the schema of a new one.
  TempDir fresh_dir;
  // An empty directory makes the store build its schema from nothing. As schemaOf compares text, a
  // table has to be written the same way on both paths; an equivalent definition with other
  // spacing or column order would fail.
  Store fresh(fresh_dir.path());
  EXPECT_EQ(upgraded_schema, schemaOf(fresh.database()));
}

// Covers the first version, which needs all later steps, some in between, and the last, which
// needs none of them. The names of the test cases end in the index of the value and not in the
// version: the case ending in /2 starts from version 5.
INSTANTIATE_TEST_SUITE_P(AtVersion, PreviousRelease,
                         ::testing::Values(1, 2, 5, 8, kPreviousLatest));

// The file holds no tables, only a user_version of 11, one above the latest, so the number alone
// must make the store refuse it.
TEST(SchemaUpgrade, ADatabaseFromANewerReleaseIsRefused) {
  TempDir dir;
  {
    Database db(dir.path() / "lumenary.db");
    db.exec("PRAGMA user_version = " + std::to_string(kPreviousLatest + 1));
  }
  EXPECT_THROW(Store store(dir.path()), server::DatabaseError);
}

// A version is applied whole or not at all: a failing step leaves the
// database at the version before, without the version's other tables.
TEST(SchemaUpgrade, AFailingStepLeavesTheDatabaseAtTheVersionBefore) {
  TempDir dir;
  Database db(dir.path() / "lumenary.db");
  // Both later entries belong to version 2. The first of them is valid and the second is a syntax
  // error, so the failure comes after the table second has been created and that work has to be
  // undone.
  const std::vector<server::SchemaStep> steps = {
      {1, "CREATE TABLE first (x);"},
      {2, "CREATE TABLE second (x);"},
      {2, "CREATE TABLE broken (;"},
  };
  EXPECT_THROW(server::migrate(db, steps), server::DatabaseError);
  // Version 1 was complete before version 2 began, so its number and its table stay. Each version
  // is thus committed on its own, not the whole list in one transaction.
  EXPECT_EQ(integer(db, "PRAGMA user_version"), 1);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'first'"), 1);
  EXPECT_EQ(integer(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'second'"), 0);
}

// The first list jumps from 1 to 3, and the second begins at 2 and then falls back to 1. Both
// start from a new database, whose user_version is 0.
TEST(SchemaUpgrade, StepsThatSkipOrGoBackAVersionAreRefused) {
  for (const std::vector<server::SchemaStep>& steps :
       {std::vector<server::SchemaStep>{{1, "CREATE TABLE a (x);"}, {3, "CREATE TABLE b (x);"}},
        std::vector<server::SchemaStep>{{2, "CREATE TABLE a (x);"}, {1, "CREATE TABLE b (x);"}}}) {
    TempDir dir;
    Database db(dir.path() / "lumenary.db");
    EXPECT_THROW(server::migrate(db, steps), server::DatabaseError);
    // In the first list step 1 is valid by itself, yet the version must still be 0. The order of
    // the whole list therefore has to be checked before any step is committed.
    EXPECT_EQ(integer(db, "PRAGMA user_version"), 0);
  }
}

}  // namespace
}  // namespace lumenary::testing
