// Persistent state of the local API: users, credentials (hashes only),
// conversations, runs and their numbered event logs. Single-threaded: owned
// by the server's I/O thread. Every append commits before it returns, so an
// event is durable before anyone can stream it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/database.h"

namespace lumenary::server {

struct User {
  std::string id;
  std::string email;
};

struct TokenRecord {
  std::string id;
  std::string kind;  // "access", "refresh" or "api"
  std::string user_id;
  std::string session_id;  // groups an access token with its refresh token
  std::optional<int64_t> expires_at;
  std::optional<int64_t> revoked_at;
  std::optional<int64_t> last_used_at;
  std::string name;
  std::string prefix;
  int64_t created_at = 0;
};

struct ThreadRecord {
  std::string id;
  std::string user_id;
  std::string title;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct UsageTotals {
  int64_t calls = 0;
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  double cost_usd = 0;
};

struct RunRecord {
  std::string id;
  std::string user_id;
  std::string thread_id;
  std::string idempotency_key;
  std::string state;
  std::string requested_model;
  std::string selected_model;
  std::string message;
  int64_t turn_order = 0;
  int64_t message_seq = 0;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<std::string> error_text;
  UsageTotals usage;
};

struct EventRecord {
  int64_t seq = 0;
  std::string type;
  std::string data;  // JSON object text
  int64_t created_at = 0;
};

// A conversation of the user's memory: imported from an export or synced by
// the ingest agent. Separate from chat threads.
struct MemoryMessage {
  std::string role;  // "user" or "assistant"
  std::string text;
  std::optional<int64_t> created_at;
  std::optional<int64_t> offset = std::nullopt;  // its line in the session file (agent syncs)
};

struct MemorySession {
  std::string id;
  std::string user_id;
  std::string source;       // "chatgpt", "claude", "claude_code", "codex"
  std::string external_id;  // the conversation's id where it came from
  std::string title;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::vector<MemoryMessage> messages;  // in conversation order
};

// A standing rule every run of the user is held to.
struct EnforcedRule {
  std::string id;
  std::string rule;
  std::optional<std::string> reason;
  std::string source;  // "manual", "mined", ...
  int64_t created_at = 0;
};

// A group of mined corrections as last stored, with the user's decision on it.
struct MinedRule {
  std::string id;
  std::string rule;
  int64_t occurrences = 0;  // distinct sessions
  std::string reason;
  std::string quote;
  std::string evidence;         // JSON: the corrections it came from
  std::string status = "open";  // "open", "accepted" or "dismissed"
};

bool isTerminalState(const std::string& state);

class Store {
 public:
  explicit Store(const std::filesystem::path& data_dir);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Users
  User findOrCreateUser(const std::string& email, int64_t now);
  std::optional<User> userById(const std::string& id);

  // Credentials (hash = hex digest of the secret)
  void insertToken(const std::string& hash, const TokenRecord& token);
  std::optional<TokenRecord> tokenByHash(const std::string& hash);
  void revokeSession(const std::string& session_id, int64_t now);
  bool revokeApiToken(const std::string& id, const std::string& user_id, int64_t now);
  std::vector<TokenRecord> apiTokens(const std::string& user_id);
  void touchToken(const std::string& id, int64_t now);

  void insertCode(const std::string& hash, const std::string& user_id,
                  const std::string& redirect_uri, int64_t expires_at);
  // Marks the code used and returns its user, once; nothing when unknown, used or expired.
  std::optional<std::string> consumeCode(const std::string& hash, int64_t now);

  // Conversations
  void createThread(const ThreadRecord& thread);
  std::optional<ThreadRecord> threadById(const std::string& id);
  std::vector<ThreadRecord> threads(const std::string& user_id);
  void deleteThread(const std::string& id);

  // Runs. createRun stores the run and its first event in one transaction.
  void createRun(const RunRecord& run, const EventRecord& first_event);
  std::optional<RunRecord> runById(const std::string& id);
  std::optional<RunRecord> runByKey(const std::string& user_id, const std::string& key);
  std::optional<RunRecord> liveRunInThread(const std::string& thread_id);
  std::vector<RunRecord> runs(const std::string& user_id, int64_t limit);
  std::vector<RunRecord> runsOfThread(const std::string& thread_id);
  std::vector<RunRecord> liveRuns();
  int64_t turnCount(const std::string& thread_id);

  // Appends the next event of a run and returns its sequence number. A state
  // change also moves the run's state; usage and error text are recorded with
  // the event that carries them. Nothing when the run no longer exists.
  struct Append {
    std::string type;
    std::string data;
    int64_t created_at = 0;
    std::optional<std::string> new_state;
    std::optional<UsageTotals> usage;
    std::optional<std::string> error_text;
  };
  std::optional<int64_t> appendEvent(const std::string& run_id, const Append& append);
  std::vector<EventRecord> eventsAfter(const std::string& run_id, int64_t after_seq);

  // The user's interface preferences as JSON object text ("{}" when none).
  std::string preferences(const std::string& user_id);
  void setPreferences(const std::string& user_id, const std::string& body);

  // Memory: every session of the user with its messages, oldest first.
  std::vector<MemorySession> memorySessions(const std::string& user_id);

  // Standing rules enforced on every run, in the order they were added.
  std::vector<EnforcedRule> enforcedRules(const std::string& user_id);
  EnforcedRule addEnforcedRule(const std::string& user_id, const std::string& rule,
                               const std::optional<std::string>& reason, const std::string& source,
                               int64_t now);
  // Removes every enforced rule with exactly this text; answers how many.
  int64_t removeEnforcedRules(const std::string& user_id, const std::string& rule);

  // The connection itself, for the domain stores (connectors, feedback,
  // memory) that keep their own tables in the same database. Same thread
  // rule as the Store.
  Database& database() { return db_; }
  // Mined rules, in the order the miner ranked them. replaceMinedRules swaps
  // the whole list and records the memory fingerprint it was mined from.
  std::vector<MinedRule> minedRules(const std::string& user_id);
  void replaceMinedRules(const std::string& user_id, const std::vector<MinedRule>& rules,
                         const std::string& fingerprint, int64_t now);
  bool setMinedRuleStatus(const std::string& user_id, const std::string& id,
                          const std::string& status);
  std::optional<std::string> minedFingerprint(const std::string& user_id);
  // Changes whenever a memory session of the user is added, changed or removed.
  std::string memoryFingerprint(const std::string& user_id);
  static constexpr const char* kEmptyMemory = "0:0:0";  // no sessions

 private:
  void migrate();
  RunRecord readRun(Statement& statement);

  // The run-event statements, prepared on first use and kept: a streaming run
  // appends an event per token.
  struct EventStatements;
  EventStatements& eventStatements();

  Database db_;
  // Declared after db_, so they are finalized before the connection closes.
  std::unique_ptr<EventStatements> event_statements_;
};

}  // namespace lumenary::server
