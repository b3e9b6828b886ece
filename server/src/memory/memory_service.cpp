/*
 * Runs imports and digestion as jobs on a single worker thread that owns its database connection.
 * An upload is validated, written in batches and answered through its callback; if it changed
 * anything, a digestion job and then a hook job are queued behind it. Digestion fills in missing
 * digests and rebuilds the user's concept table from all of them. The queue, the two user sets and
 * the busy and stopping flags are shared between threads and guarded by mutex_, which is not held
 * while a job runs, so jobs can post further jobs.
 */
#include "memory/memory_service.h"

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>

#include "base/ids.h"
#include "base/log.h"
#include "http/json_response.h"
#include "memory/digest.h"
#include "memory/export_parser.h"
#include "memory/ingest.h"
#include "storage/database.h"

namespace lumenary::server {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// An import of 450 new sessions commits 200, 200 and then the last 50.
constexpr int kSessionsPerTransaction = 200;
// Bounds both the sessions held in memory with their messages and the size of one digest
// transaction.
constexpr int kDigestBatch = 100;
constexpr size_t kConceptLimit = 50;

std::string sourceLabel(const std::string& source) {
  return source == "chatgpt" ? "ChatGPT" : source == "claude" ? "Claude" : source;
}

}  // namespace

MemoryService::MemoryService(fs::path data_dir, Clock clock)
    : data_dir_(std::move(data_dir)), clock_(std::move(clock)) {
  // Bodies left by a server that stopped mid-upload.
  std::error_code ec;
  // This runs before the worker starts, so no job can be using a file in the folder. The
  // error_code forms keep a failed cleanup from throwing out of the constructor.
  fs::remove_all(data_dir_ / "uploads", ec);
  fs::create_directories(data_dir_ / "uploads", ec);
  fs::permissions(data_dir_ / "uploads", fs::perms::owner_all, ec);
  // The thread uses the mutex, the condition variables and the queue at once; they are declared
  // before worker_, so they already exist here.
  worker_ = std::thread([this] { run(); });
  // Sessions stored before a restart that were never digested.
  post([this](Database& db) {
    Statement s = db.prepare("SELECT DISTINCT user_id FROM memory_sessions WHERE digest IS NULL");
    std::vector<std::string> users;
    while (s.step()) users.push_back(s.text(0));
    // This only queues a job for each user, so passes for different users are separate jobs and an
    // upload can run between them.
    for (const std::string& user : users) queueDigestion(user);
  });
}

MemoryService::~MemoryService() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the worker cannot miss it between testing its wait condition and
    // going to sleep.
    stopping_ = true;
  }
  wake_.notify_all();
  if (worker_.joinable()) worker_.join();
}

fs::path MemoryService::newUploadPath() const {
  return data_dir_ / "uploads" / (randomHex(12) + ".json");
}

// Once stopping_ is set, a new job is dropped without being run and its caller is not told.
void MemoryService::post(std::function<void(Database&)> job) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) return;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void MemoryService::run() {
  std::optional<Database> db;
  try {
    db.emplace(data_dir_ / "lumenary.db");
  } catch (const std::exception& e) {
    logLine(LogLevel::kError, std::string("memory worker cannot open the database: ") + e.what());
  }
  for (;;) {
    std::function<void(Database&)> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // busy_ is cleared, and later set together with the pop, under the lock. drain() therefore
      // cannot see an empty queue while a popped job is still to run.
      busy_ = false;
      idle_.notify_all();
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Stopping is tested before the queue, so jobs still waiting are left unrun.
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      busy_ = true;
    }
    if (!db) continue;
    // An exception ends only the job that threw it; the worker goes on to the next one.
    try {
      job(*db);
    } catch (const std::exception& e) {
      logLine(LogLevel::kError, std::string("memory job failed: ") + e.what());
    }
  }
}

// Also waits for jobs that running jobs add, such as the digestion after an import. It must not be
// called from a job or hook: busy_ stays true until that job returns, so it would wait for itself.
void MemoryService::drain() {
  std::unique_lock<std::mutex> lock(mutex_);
  idle_.wait(lock, [this] { return stopping_ || (jobs_.empty() && !busy_); });
}

void MemoryService::ingestUpload(std::string user_id, std::string source, fs::path file,
                                 std::function<void(Response)> done) {
  post([this, user_id = std::move(user_id), source = std::move(source), file = std::move(file),
        done = std::move(done)](Database& db) {
    Response response;
    try {
      response = ingest(db, user_id, source, file);
    } catch (const std::exception& e) {
      logLine(LogLevel::kError, std::string("export import failed: ") + e.what());
      response = jsonResponse(500, json{{"error",
                                         "The import failed inside the local API. Nothing "
                                         "was lost; please try again."},
                                        {"code", "INTERNAL_ERROR"}});
    }
    // The body is deleted before the answer goes out, whether the import worked or not, and a
    // failed delete does not change the answer.
    std::error_code ec;
    fs::remove(file, ec);
    done(std::move(response));
  });
}

Response MemoryService::ingest(Database& db, const std::string& user_id, const std::string& source,
                               const fs::path& file) {
  // A first pass proves the whole file is one JSON list, so that a broken
  // or truncated export stores nothing.
  ExportScan check = validateExportFile(file);
  if (!check.ok) {
    return jsonResponse(400,
                        json{{"error", "That isn't a readable conversations file: " + check.error},
                             {"code", "INVALID_EXPORT"}});
  }
  SessionWriter writer(db, user_id, source, clock_());
  std::optional<Transaction> tx;
  int in_batch = 0;
  ExportScan read = readExportFile(file, source, [&](MemorySession&& session) {
    // The transaction opens with the first session of a batch, so a file with no sessions opens
    // none and the write lock is not taken while the first one is being parsed.
    if (!tx) tx.emplace(db);
    writer.write(session);
    if (++in_batch >= kSessionsPerTransaction) {
      tx->commit();
      tx.reset();
      in_batch = 0;
    }
  });
  // Commits the last, partly filled batch; after an exact multiple of 200 there is none open.
  if (tx) tx->commit();
  tx.reset();
  if (!read.ok) {
    return jsonResponse(400,
                        json{{"error", "That isn't a readable conversations file: " + read.error},
                             {"code", "INVALID_EXPORT"}});
  }
  // The test for a positive total lets an empty list through: it gets a 200 with zero counts
  // instead of a wrong-source error.
  if (read.total > 0 && read.unreadable == read.total) {
    return jsonResponse(400, json{{"error", "None of the " + std::to_string(read.total) +
                                                " conversations in this file could be read as a " +
                                                sourceLabel(source) +
                                                " export. Check that you chose the right source."},
                                  {"code", "INVALID_EXPORT"}});
  }
  const IngestCounts& counts = writer.counts();
  // Importing the same export again leaves both counts at zero, so it starts no digestion and
  // calls no hooks.
  if (counts.inserted + counts.updated > 0) memoryChanged(user_id);
  return jsonResponse(200, json{{"source", source},
                                {"inserted", counts.inserted},
                                {"updated", counts.updated},
                                {"unchanged", counts.unchanged},
                                {"skipped", counts.skipped + read.unreadable}});
}

// Jobs run in order, so queueing digestion first lets the hooks find the new digests in place.
void MemoryService::memoryChanged(const std::string& user_id) {
  queueDigestion(user_id);
  post([this, user_id](Database&) { hooks_.notify(user_id); });
}

void MemoryService::queueDigestion(const std::string& user_id) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queued_.insert(user_id).second) return;  // a pass is already waiting
  }
  post([this, user_id](Database& db) {
    {
      // Changes from here on queue another pass.
      std::lock_guard<std::mutex> lock(mutex_);
      queued_.erase(user_id);
      // Moving the user between the sets under one lock leaves no gap in which digesting() would
      // answer false.
      running_.insert(user_id);
    }
    // The destructor takes the user out of running_ even when digest() throws; otherwise
    // digesting() would stay true for good. The reference is to the job's own copy of the id,
    // which outlives this local.
    struct Done {
      MemoryService* service;
      const std::string& user;
      ~Done() {
        std::lock_guard<std::mutex> lock(service->mutex_);
        service->running_.erase(user);
      }
    } done{this, user_id};
    digest(db, user_id);
  });
}

bool MemoryService::digesting(const std::string& user_id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return queued_.count(user_id) > 0 || running_.count(user_id) > 0;
}

void MemoryService::digest(Database& db, const std::string& user_id) {
  Statement pick = db.prepare(
      "SELECT id, title, created_at, updated_at FROM memory_sessions WHERE user_id = ? AND "
      "digest IS NULL LIMIT ?");
  Statement messages = db.prepare(
      "SELECT role, text, created_at FROM memory_messages WHERE session_id = ? ORDER BY position");
  Statement store = db.prepare("UPDATE memory_sessions SET digest = ? WHERE id = ?");
  // Each round takes sessions whose digest is still NULL and fills it in, so the same query finds
  // the next ones without an offset. With 250 undigested sessions the rounds take 100, 100 and 50,
  // and an empty fourth ends the loop.
  for (;;) {
    std::vector<MemorySession> batch;
    pick.reset();
    pick.bind(1, user_id).bind(2, kDigestBatch);
    while (pick.step()) {
      MemorySession session;
      session.id = pick.text(0);
      session.title = pick.text(1);
      session.created_at = pick.integer(2);
      session.updated_at = pick.integer(3);
      batch.push_back(std::move(session));
    }
    pick.reset();
    if (batch.empty()) break;
    Transaction tx(db);
    for (MemorySession& session : batch) {
      // The statement is reused for each session, and SQLite refuses new bindings until a stepped
      // statement is reset.
      messages.reset();
      messages.bind(1, session.id);
      while (messages.step()) {
        session.messages.push_back(
            MemoryMessage{messages.text(0), messages.text(1), messages.optionalInteger(2)});
      }
      messages.reset();
      store.reset();
      store.bind(1, digestJson(digestSession(session))).bind(2, session.id);
      store.run();
    }
    tx.commit();
  }

  // Concepts are recounted over every digest, so removed or changed sessions
  // never leave stale counts behind.
  std::map<std::string, int64_t> counts;
  {
    Statement digests =
        db.prepare("SELECT digest FROM memory_sessions WHERE user_id = ? AND digest IS NOT NULL");
    digests.bind(1, user_id);
    while (digests.step()) {
      for (const std::string& name : digestNames(digests.text(0))) ++counts[name];
    }
  }
  // The delete and the inserts share one transaction, so a reader on another connection sees the
  // old list or the new one, never an empty one in between.
  Transaction tx(db);
  db.prepare("DELETE FROM memory_concepts WHERE user_id = ?").bind(1, user_id).run();
  Statement insert =
      db.prepare("INSERT INTO memory_concepts (user_id, name, sessions) VALUES (?, ?, ?)");
  for (const Concept& concept_entry : rankConcepts(counts, kConceptLimit)) {
    insert.reset();
    insert.bind(1, user_id).bind(2, concept_entry.name).bind(3, concept_entry.sessions);
    insert.run();
  }
  tx.commit();
}

}  // namespace lumenary::server
