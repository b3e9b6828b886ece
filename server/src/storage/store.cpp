/*
 * Maps the application's records to rows of one SQLite database, which is opened and migrated in
 * the constructor before another method can use it. Lookups read columns by position, so each
 * SELECT list and the code that reads it must keep the same order. Single writes commit by
 * themselves, while changes that span several tables share a Transaction. Appending and reading
 * run events goes through a set of statements that is prepared once and reset around each use; the
 * other methods prepare their own statements per call.
 */
#include "storage/store.h"

#include <system_error>

#include "base/ids.h"
#include "storage/migrations.h"

namespace lumenary::server {
namespace fs = std::filesystem;
namespace {

// The order is a contract with readRun, which reads these columns by index from 0 (id) to 18
// (cost_usd). Inserting a name in the middle shifts every later field, so change both together.
const char* const kRunColumns =
    "id, user_id, thread_id, idempotency_key, state, requested_model, selected_model, message, "
    "turn_order, message_seq, created_at, updated_at, error_text, calls, input_tokens, "
    "output_tokens, cache_read_tokens, cache_write_tokens, cost_usd";

TokenRecord readToken(Statement& s) {
  TokenRecord t;
  t.id = s.text(0);
  t.kind = s.text(1);
  t.user_id = s.text(2);
  t.session_id = s.text(3);
  t.expires_at = s.optionalInteger(4);
  t.revoked_at = s.optionalInteger(5);
  t.last_used_at = s.optionalInteger(6);
  t.name = s.text(7);
  t.prefix = s.text(8);
  t.created_at = s.integer(9);
  return t;
}

// Same contract with readToken, indexes 0 to 9. The hash is not selected, so a TokenRecord never
// carries it back to the caller.
const char* const kTokenColumns =
    "id, kind, user_id, session_id, expires_at, revoked_at, last_used_at, name, prefix, "
    "created_at";

ThreadRecord readThread(Statement& s) {
  return ThreadRecord{s.text(0), s.text(1), s.text(2), s.integer(3), s.integer(4)};
}

}  // namespace

// The same three states are spelled out in the SQL of liveRunInThread and liveRuns. A new final
// state has to be added in all three places, or finished runs would still be listed as live.
bool isTerminalState(const std::string& state) {
  return state == "succeeded" || state == "failed" || state == "cancelled";
}

// databaseFile runs first and creates the directory, since SQLite creates a missing file but not
// the directory it belongs in.
Store::Store(const fs::path& data_dir) : db_(databaseFile(data_dir)) { migrate(); }

// Every domain's tables, in the one recorded order.
void Store::migrate() { server::migrate(db_, schemaSteps()); }

User Store::findOrCreateUser(const std::string& email, int64_t now) {
  {
    Statement s = db_.prepare("SELECT id, email FROM users WHERE email = ?");
    s.bind(1, email);
    if (s.step()) return User{s.text(0), s.text(1)};
  }
  // Reached only when no row has this email, so the time passed in becomes the creation time of a
  // new user and is ignored for a known one.
  User user{newId("user_"), email};
  db_.prepare("INSERT INTO users (id, email, created_at) VALUES (?, ?, ?)")
      .bind(1, user.id)
      .bind(2, user.email)
      .bind(3, now)
      .run();
  return user;
}

std::optional<User> Store::userById(const std::string& id) {
  Statement s = db_.prepare("SELECT id, email FROM users WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return User{s.text(0), s.text(1)};
}

void Store::insertToken(const std::string& hash, const TokenRecord& t) {
  // A token starts unrevoked and unused whatever the record says: both times are written as
  // literal NULL. Literals take no parameter number, which is why name is bound as 7 right after
  // expires_at as 6.
  Statement s = db_.prepare(
      "INSERT INTO tokens (hash, id, kind, user_id, session_id, expires_at, revoked_at, "
      "last_used_at, name, prefix, created_at) VALUES (?, ?, ?, ?, ?, ?, NULL, NULL, ?, ?, ?)");
  s.bind(1, hash).bind(2, t.id).bind(3, t.kind).bind(4, t.user_id).bind(5, t.session_id);
  if (t.expires_at) {
    s.bind(6, *t.expires_at);
  } else {
    // The optional overload of bind takes strings only, so a missing expiry is turned into NULL by
    // hand.
    s.bind(6, std::nullopt);
  }
  s.bind(7, t.name).bind(8, t.prefix).bind(9, t.created_at).run();
}

std::optional<TokenRecord> Store::tokenByHash(const std::string& hash) {
  Statement s = db_.prepare(std::string("SELECT ") + kTokenColumns + " FROM tokens WHERE hash = ?");
  s.bind(1, hash);
  // The hash is the only condition. Revoked and expired tokens are returned as well, and the
  // caller has to look at revoked_at and expires_at.
  if (!s.step()) return std::nullopt;
  return readToken(s);
}

void Store::revokeSession(const std::string& session_id, int64_t now) {
  // Covers every token of the session that is not revoked yet. The IS NULL test keeps the first
  // revocation time: a session revoked at 1000 and again at 2000 still says 1000.
  db_.prepare("UPDATE tokens SET revoked_at = ? WHERE session_id = ? AND revoked_at IS NULL")
      .bind(1, now)
      .bind(2, session_id)
      .run();
}

bool Store::revokeApiToken(const std::string& id, const std::string& user_id, int64_t now) {
  // COALESCE also keeps the first revocation time, but the row is still updated and counted.
  // Revoking the same token twice therefore answers true both times, and false means that this
  // user has no API token with that id.
  db_.prepare(
         "UPDATE tokens SET revoked_at = COALESCE(revoked_at, ?) WHERE id = ? AND user_id = ? "
         "AND kind = 'api'")
      .bind(1, now)
      .bind(2, id)
      .bind(3, user_id)
      .run();
  return db_.changes() > 0;
}

std::vector<TokenRecord> Store::apiTokens(const std::string& user_id) {
  // Tokens created at the same time are ordered by rowid, so the later insert comes first.
  Statement s = db_.prepare(std::string("SELECT ") + kTokenColumns +
                            " FROM tokens WHERE user_id = ? AND kind = 'api' ORDER BY "
                            "created_at DESC, rowid DESC");
  s.bind(1, user_id);
  std::vector<TokenRecord> out;
  while (s.step()) out.push_back(readToken(s));
  return out;
}

// At most one write a minute per token: a busy agent must not turn every
// request into a database write.
void Store::touchToken(const std::string& id, int64_t now) {
  // ?1 appears three times in effect but is bound once. With last_used_at at 100000, a call at
  // 159999 changes nothing, because 100000 is above 99999, and a call at 160000 writes.
  db_.prepare(
         "UPDATE tokens SET last_used_at = ?1 WHERE id = ?2 AND (last_used_at IS NULL OR "
         "last_used_at <= ?1 - 60000)")
      .bind(1, now)
      .bind(2, id)
      .run();
}

void Store::insertCode(const std::string& hash, const std::string& user_id,
                       const std::string& redirect_uri, int64_t expires_at) {
  db_.prepare(
         "INSERT INTO auth_codes (hash, user_id, redirect_uri, expires_at) VALUES (?, ?, ?, ?)")
      .bind(1, hash)
      .bind(2, user_id)
      .bind(3, redirect_uri)
      .bind(4, expires_at)
      .run();
}

std::optional<std::string> Store::consumeCode(const std::string& hash, int64_t now) {
  // Checking and marking happen in one UPDATE, so of two calls with the same hash only one can
  // change the row. The expiry is exclusive: a code with expires_at 5000 works at 4999 and is
  // refused at 5000.
  db_.prepare(
         "UPDATE auth_codes SET used_at = ? WHERE hash = ? AND used_at IS NULL AND expires_at > "
         "?")
      .bind(1, now)
      .bind(2, hash)
      .bind(3, now)
      .run();
  if (db_.changes() == 0) return std::nullopt;
  Statement s = db_.prepare("SELECT user_id FROM auth_codes WHERE hash = ?");
  s.bind(1, hash);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

void Store::createThread(const ThreadRecord& t) {
  db_.prepare(
         "INSERT INTO threads (id, user_id, title, created_at, updated_at) VALUES (?, ?, ?, ?, ?)")
      .bind(1, t.id)
      .bind(2, t.user_id)
      .bind(3, t.title)
      .bind(4, t.created_at)
      .bind(5, t.updated_at)
      .run();
}

std::optional<ThreadRecord> Store::threadById(const std::string& id) {
  Statement s =
      db_.prepare("SELECT id, user_id, title, created_at, updated_at FROM threads WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return readThread(s);
}

std::vector<ThreadRecord> Store::threads(const std::string& user_id) {
  Statement s = db_.prepare(
      "SELECT id, user_id, title, created_at, updated_at FROM threads WHERE user_id = ? ORDER BY "
      "updated_at DESC, rowid DESC");
  s.bind(1, user_id);
  std::vector<ThreadRecord> out;
  while (s.step()) out.push_back(readThread(s));
  return out;
}

void Store::deleteThread(const std::string& id) {
  Transaction tx(db_);
  // Events are found through the thread's runs, so they go first. Once the runs were deleted, the
  // subquery would match nothing and the events would stay behind.
  db_.prepare("DELETE FROM run_events WHERE run_id IN (SELECT id FROM runs WHERE thread_id = ?)")
      .bind(1, id)
      .run();
  db_.prepare("DELETE FROM runs WHERE thread_id = ?").bind(1, id).run();
  db_.prepare("DELETE FROM threads WHERE id = ?").bind(1, id).run();
  tx.commit();
}

RunRecord Store::readRun(Statement& s) {
  RunRecord r;
  r.id = s.text(0);
  r.user_id = s.text(1);
  r.thread_id = s.text(2);
  r.idempotency_key = s.text(3);
  r.state = s.text(4);
  r.requested_model = s.text(5);
  r.selected_model = s.text(6);
  r.message = s.text(7);
  r.turn_order = s.integer(8);
  r.message_seq = s.integer(9);
  r.created_at = s.integer(10);
  r.updated_at = s.integer(11);
  r.error_text = s.optionalText(12);
  r.usage.calls = s.integer(13);
  r.usage.input = s.integer(14);
  r.usage.output = s.integer(15);
  r.usage.cache_read = s.integer(16);
  r.usage.cache_write = s.integer(17);
  r.usage.cost_usd = s.real(18);
  return r;
}

void Store::createRun(const RunRecord& r, const EventRecord& first) {
  // The run, its first event and the thread's new time become visible together, so no reader finds
  // a run without its opening event. The record's error text and usage are not inserted; those
  // columns start at the table's defaults.
  Transaction tx(db_);
  db_.prepare(
         "INSERT INTO runs (id, user_id, thread_id, idempotency_key, state, requested_model, "
         "selected_model, message, turn_order, message_seq, created_at, updated_at) VALUES (?, ?, "
         "?, ?, ?, ?, ?, ?, ?, ?, ?, ?)")
      .bind(1, r.id)
      .bind(2, r.user_id)
      .bind(3, r.thread_id)
      .bind(4, r.idempotency_key)
      .bind(5, r.state)
      .bind(6, r.requested_model)
      .bind(7, r.selected_model)
      .bind(8, r.message)
      .bind(9, r.turn_order)
      .bind(10, r.message_seq)
      .bind(11, r.created_at)
      .bind(12, r.updated_at)
      .run();
  db_.prepare("INSERT INTO run_events (run_id, seq, type, data, created_at) VALUES (?, ?, ?, ?, ?)")
      .bind(1, r.id)
      .bind(2, first.seq)
      .bind(3, first.type)
      .bind(4, first.data)
      .bind(5, first.created_at)
      .run();
  // Moves the thread to the front of threads(), which sorts by updated_at.
  db_.prepare("UPDATE threads SET updated_at = ? WHERE id = ?")
      .bind(1, r.updated_at)
      .bind(2, r.thread_id)
      .run();
  tx.commit();
}

std::optional<RunRecord> Store::runById(const std::string& id) {
  Statement s = db_.prepare(std::string("SELECT ") + kRunColumns + " FROM runs WHERE id = ?");
  s.bind(1, id);
  if (!s.step()) return std::nullopt;
  return readRun(s);
}

std::optional<RunRecord> Store::runByKey(const std::string& user_id, const std::string& key) {
  // The key is looked up within one user, so two users may send the same key and still get their
  // own runs.
  Statement s = db_.prepare(std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE user_id = ? AND idempotency_key = ?");
  s.bind(1, user_id).bind(2, key);
  if (!s.step()) return std::nullopt;
  return readRun(s);
}

std::optional<RunRecord> Store::liveRunInThread(const std::string& thread_id) {
  // If several runs of the thread are unfinished, the one with the highest turn_order is returned.
  Statement s = db_.prepare(std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE thread_id = ? AND state NOT IN ('succeeded', "
                            "'failed', 'cancelled') ORDER BY turn_order DESC LIMIT 1");
  s.bind(1, thread_id);
  if (!s.step()) return std::nullopt;
  return readRun(s);
}

std::vector<RunRecord> Store::runs(const std::string& user_id, int64_t limit) {
  Statement s = db_.prepare(std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE user_id = ? ORDER BY created_at DESC, rowid DESC "
                            "LIMIT ?");
  // A limit of 0 returns no runs, and SQLite treats a negative limit as no limit at all.
  s.bind(1, user_id).bind(2, limit);
  std::vector<RunRecord> out;
  while (s.step()) out.push_back(readRun(s));
  return out;
}

std::vector<RunRecord> Store::runsOfThread(const std::string& thread_id) {
  Statement s = db_.prepare(std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE thread_id = ? ORDER BY turn_order ASC");
  s.bind(1, thread_id);
  std::vector<RunRecord> out;
  while (s.step()) out.push_back(readRun(s));
  return out;
}

std::vector<RunRecord> Store::liveRuns() {
  // Spans all users and sets no ORDER BY, so callers must not rely on the order of the result.
  Statement s = db_.prepare(std::string("SELECT ") + kRunColumns +
                            " FROM runs WHERE state NOT IN ('succeeded', 'failed', 'cancelled')");
  std::vector<RunRecord> out;
  while (s.step()) out.push_back(readRun(s));
  return out;
}

int64_t Store::turnCount(const std::string& thread_id) {
  // Counts runs in every state, finished ones included. COUNT yields a row even for an unknown
  // thread, which gives 0.
  Statement s = db_.prepare("SELECT COUNT(*) FROM runs WHERE thread_id = ?");
  s.bind(1, thread_id);
  return s.step() ? s.integer(0) : 0;
}

struct Store::EventStatements {
  // Statement cannot be copied or moved, so each member is built in place from the result of
  // prepare(). Preparing needs the tables to exist, which holds because the Store migrates in its
  // constructor. If one prepare throws, no partly built set is kept and the next use tries again.
  explicit EventStatements(Database& db)
      : run_thread(db.prepare("SELECT thread_id FROM runs WHERE id = ?")),
        next_seq(db.prepare("SELECT COALESCE(MAX(seq), 0) + 1 FROM run_events WHERE run_id = ?")),
        insert(db.prepare(
            "INSERT INTO run_events (run_id, seq, type, data, created_at) VALUES (?, ?, ?, ?, ?)")),
        // A state or error text that is not given keeps the stored one.
        update_run(db.prepare("UPDATE runs SET updated_at = ?1, state = COALESCE(?2, state), "
                              "error_text = COALESCE(?3, error_text) WHERE id = ?4")),
        update_usage(db.prepare("UPDATE runs SET calls = ?, input_tokens = ?, output_tokens = ?, "
                                "cache_read_tokens = ?, "
                                "cache_write_tokens = ?, cost_usd = ? WHERE id = ?")),
        touch_thread(db.prepare("UPDATE threads SET updated_at = ? WHERE id = ?")),
        events_after(db.prepare(
            "SELECT seq, type, data, created_at FROM run_events WHERE run_id = ? AND seq > ? "
            "ORDER BY seq ASC")) {}

  Statement run_thread;
  Statement next_seq;
  Statement insert;
  Statement update_run;
  Statement update_usage;
  Statement touch_thread;
  Statement events_after;
};

namespace {

// Leaves a kept statement reset however its use ends: a reading statement
// left mid-result would hold its read snapshot open.
class ResetOnExit {
 public:
  // Resetting on entry as well gives each use a statement without old bindings. The destructor
  // covers early returns and exceptions; the statement must outlive the guard.
  explicit ResetOnExit(Statement& statement) : statement_(statement) { statement_.reset(); }
  ~ResetOnExit() { statement_.reset(); }
  ResetOnExit(const ResetOnExit&) = delete;
  ResetOnExit& operator=(const ResetOnExit&) = delete;

 private:
  Statement& statement_;
};

}  // namespace

// Defined here, where EventStatements is complete: the header only declares it, and unique_ptr
// needs the full type to delete it.
Store::~Store() = default;

Store::EventStatements& Store::eventStatements() {
  if (!event_statements_) event_statements_ = std::make_unique<EventStatements>(db_);
  return *event_statements_;
}

std::optional<int64_t> Store::appendEvent(const std::string& run_id, const Append& a) {
  EventStatements& st = eventStatements();
  // The write lock is held from before the highest number is read until the event is inserted, so
  // another connection cannot take the same number in between.
  Transaction tx(db_);
  std::string thread_id;
  {
    // Each guard has its own block, so the statement is reset before the next step and before
    // COMMIT.
    ResetOnExit guard(st.run_thread);
    st.run_thread.bind(1, run_id);
    // For an unknown run the guard resets the statement first, then the transaction rolls back
    // with nothing written.
    if (!st.run_thread.step()) return std::nullopt;
    thread_id = st.run_thread.text(0);
  }
  int64_t seq = 1;
  {
    // A run without events has no maximum, so COALESCE gives 0 and the first number is 1; with
    // events up to 7 the next is 8.
    ResetOnExit guard(st.next_seq);
    st.next_seq.bind(1, run_id);
    if (st.next_seq.step()) seq = st.next_seq.integer(0);
  }
  {
    ResetOnExit guard(st.insert);
    st.insert.bind(1, run_id).bind(2, seq).bind(3, a.type).bind(4, a.data).bind(5, a.created_at);
    st.insert.run();
  }
  {
    ResetOnExit guard(st.update_run);
    // Runs for every event, because updated_at moves even when the state does not. A missing error
    // text is bound as NULL and keeps the old one, so this path can replace an error text but not
    // set it back to NULL.
    st.update_run.bind(1, a.created_at).bind(2, a.new_state).bind(3, a.error_text).bind(4, run_id);
    st.update_run.run();
  }
  if (a.usage) {
    // The figures replace the stored ones and are not added to them: input 100 followed by input
    // 40 leaves 40, so the values have to be running totals.
    const UsageTotals& u = *a.usage;
    ResetOnExit guard(st.update_usage);
    st.update_usage.bind(1, u.calls).bind(2, u.input).bind(3, u.output).bind(4, u.cache_read);
    st.update_usage.bind(5, u.cache_write);
    st.update_usage.bind(6, u.cost_usd).bind(7, run_id).run();
  }
  {
    ResetOnExit guard(st.touch_thread);
    st.touch_thread.bind(1, a.created_at).bind(2, thread_id).run();
  }
  // If anything before this throws, the event, the run's changes and the thread's time are all
  // undone, and the next append gets the same number.
  tx.commit();
  return seq;
}

std::vector<EventRecord> Store::eventsAfter(const std::string& run_id, int64_t after_seq) {
  Statement& s = eventStatements().events_after;
  ResetOnExit guard(s);
  // The bound is exclusive: with events 1 to 5, an after_seq of 3 returns 4 and 5, so a reader
  // passes the last number it has seen. An unknown run gives an empty list, not an error.
  s.bind(1, run_id).bind(2, after_seq);
  std::vector<EventRecord> out;
  while (s.step()) out.push_back(EventRecord{s.integer(0), s.text(1), s.text(2), s.integer(3)});
  return out;
}

std::string Store::preferences(const std::string& user_id) {
  Statement s = db_.prepare("SELECT body FROM preferences WHERE user_id = ?");
  s.bind(1, user_id);
  return s.step() ? s.text(0) : std::string("{}");
}

void Store::setPreferences(const std::string& user_id, const std::string& body) {
  // Replaces the whole body without merging, so keys missing from the new text are lost. The
  // upsert depends on user_id being unique in the table.
  db_.prepare(
         "INSERT INTO preferences (user_id, body) VALUES (?, ?) "
         "ON CONFLICT(user_id) DO UPDATE SET body = excluded.body")
      .bind(1, user_id)
      .bind(2, body)
      .run();
}

// Memory and standing rules

std::vector<MemorySession> Store::memorySessions(const std::string& user_id) {
  std::vector<MemorySession> sessions;
  {
    Statement s = db_.prepare(
        "SELECT id, user_id, source, external_id, title, created_at, updated_at FROM "
        "memory_sessions WHERE user_id = ? ORDER BY created_at, id");
    s.bind(1, user_id);
    while (s.step()) {
      // The fields are filled by position and must follow both the SELECT list and the struct. The
      // messages start empty and are added in the second pass.
      sessions.push_back(MemorySession{
          s.text(0), s.text(1), s.text(2), s.text(3), s.text(4), s.integer(5), s.integer(6), {}});
    }
  }
  Statement m = db_.prepare(
      "SELECT role, text, created_at FROM memory_messages WHERE session_id = ? ORDER BY position");
  for (MemorySession& session : sessions) {
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so this has
    // to come before bind. One prepared statement then serves all sessions.
    m.reset();
    m.bind(1, session.id);
    while (m.step()) {
      // The line offset is not selected, so it stays absent in messages read here.
      session.messages.push_back(MemoryMessage{m.text(0), m.text(1), m.optionalInteger(2)});
    }
  }
  return sessions;
}

std::vector<EnforcedRule> Store::enforcedRules(const std::string& user_id) {
  Statement s = db_.prepare(
      "SELECT id, rule, reason, source, created_at FROM enforced_rules WHERE user_id = ? "
      "ORDER BY created_at, rowid");
  s.bind(1, user_id);
  std::vector<EnforcedRule> rules;
  while (s.step()) {
    rules.push_back(EnforcedRule{s.text(0), s.text(1), s.optionalText(2), s.text(3), s.integer(4)});
  }
  return rules;
}

EnforcedRule Store::addEnforcedRule(const std::string& user_id, const std::string& rule,
                                    const std::optional<std::string>& reason,
                                    const std::string& source, int64_t now) {
  // Built before the insert, so the caller gets the generated id without reading the row back.
  EnforcedRule added{newId("rule_"), rule, reason, source, now};
  db_.prepare(
         "INSERT INTO enforced_rules (id, user_id, rule, reason, source, created_at) VALUES (?, ?, "
         "?, ?, ?, ?)")
      .bind(1, added.id)
      .bind(2, user_id)
      .bind(3, rule)
      .bind(4, reason)
      .bind(5, source)
      .bind(6, now)
      .run();
  return added;
}

int64_t Store::removeEnforcedRules(const std::string& user_id, const std::string& rule) {
  // Compares the rule's text, not its id, and answers 0 when nothing matches.
  db_.prepare("DELETE FROM enforced_rules WHERE user_id = ? AND rule = ?")
      .bind(1, user_id)
      .bind(2, rule)
      .run();
  return db_.changes();
}

// Mined rules

std::vector<MinedRule> Store::minedRules(const std::string& user_id) {
  Statement s = db_.prepare(
      "SELECT id, rule, occurrences, reason, quote, evidence, status FROM mined_rules WHERE "
      "user_id = ? ORDER BY position");
  s.bind(1, user_id);
  std::vector<MinedRule> rules;
  while (s.step()) {
    rules.push_back(
        MinedRule{s.text(0), s.text(1), s.integer(2), s.text(3), s.text(4), s.text(5), s.text(6)});
  }
  return rules;
}

void Store::replaceMinedRules(const std::string& user_id, const std::vector<MinedRule>& rules,
                              const std::string& fingerprint, int64_t now) {
  // The old list, the new list and the fingerprint change as one. If an insert fails, the previous
  // rules stay together with the fingerprint they were mined from.
  Transaction tx(db_);
  // This also drops the user's decisions on the old rules. Only the status carried in the new
  // records survives, so a caller that wants to keep a decision has to copy it into them first.
  db_.prepare("DELETE FROM mined_rules WHERE user_id = ?").bind(1, user_id).run();
  Statement insert = db_.prepare(
      "INSERT INTO mined_rules (user_id, id, rule, occurrences, reason, quote, evidence, status, "
      "position) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)");
  int64_t position = 0;
  for (const MinedRule& r : rules) {
    insert.reset();
    insert.bind(1, user_id)
        .bind(2, r.id)
        .bind(3, r.rule)
        .bind(4, r.occurrences)
        .bind(5, r.reason)
        .bind(6, r.quote)
        .bind(7, r.evidence)
        .bind(8, r.status)
        .bind(9, position++)
        .run();
  }
  // Runs for an empty list too, so a mining pass that found nothing is still recorded.
  db_.prepare(
         "INSERT INTO rule_mining (user_id, fingerprint, mined_at) VALUES (?, ?, ?) ON CONFLICT "
         "(user_id) DO UPDATE SET fingerprint = excluded.fingerprint, mined_at = excluded.mined_at")
      .bind(1, user_id)
      .bind(2, fingerprint)
      .bind(3, now)
      .run();
  tx.commit();
}

bool Store::setMinedRuleStatus(const std::string& user_id, const std::string& id,
                               const std::string& status) {
  // The status text is stored as given. Setting the value a rule already has still counts as a
  // change, so false means that this user has no rule with that id.
  db_.prepare("UPDATE mined_rules SET status = ? WHERE user_id = ? AND id = ?")
      .bind(1, status)
      .bind(2, user_id)
      .bind(3, id)
      .run();
  return db_.changes() > 0;
}

std::optional<std::string> Store::minedFingerprint(const std::string& user_id) {
  Statement s = db_.prepare("SELECT fingerprint FROM rule_mining WHERE user_id = ?");
  s.bind(1, user_id);
  // Nothing means that no mining has been recorded for this user, which differs from a fingerprint
  // of empty memory.
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

std::string Store::memoryFingerprint(const std::string& user_id) {
  // Sessions only (their index by user), so the check stays cheap when asked
  // on every poll: a changed session moves its updated_at.
  Statement s = db_.prepare(
      "SELECT COUNT(*), COALESCE(MAX(updated_at), 0), COALESCE(SUM(updated_at % 1000000007), 0) "
      "FROM memory_sessions WHERE user_id = ?");
  s.bind(1, user_id);
  if (!s.step()) return kEmptyMemory;
  // Joins the session count, the newest time and the sum of times. The sum reveals a change to a
  // session that is not the newest: times 100 and 250 give 2:250:350, and moving 100 to 200 gives
  // 2:250:450. The modulo bounds each term, which keeps the sum far from integer overflow. Without
  // sessions the query still yields a row, and the result equals kEmptyMemory.
  return std::to_string(s.integer(0)) + ":" + std::to_string(s.integer(1)) + ":" +
         std::to_string(s.integer(2));
}

}  // namespace lumenary::server
