// The memory worker: one background thread with its own database connection
// that ingests uploaded exports and digests sessions, so that parsing a
// 200 MB export or distilling thousands of sessions never blocks the I/O
// thread. Jobs run one at a time in the order they were queued.
//
// Thread rules: every public method may be called from any thread. Upload
// completions and memory hooks run on the worker thread; callers that need
// the I/O thread post back themselves. The destructor finishes the job in
// progress, drops the rest (they are picked up again at the next start
// because undigested sessions stay marked) and joins the thread.
#pragma once

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/clock.h"
#include "http/http_types.h"
#include "memory/memory_hooks.h"

namespace lumenary::server {

class Database;

class MemoryService {
 public:
  // `data_dir` holds lumenary.db (already migrated by the Store) and the
  // uploads folder.
  MemoryService(std::filesystem::path data_dir, Clock clock);
  ~MemoryService();
  MemoryService(const MemoryService&) = delete;
  MemoryService& operator=(const MemoryService&) = delete;

  MemoryHooks& hooks() { return hooks_; }

  // A fresh private path for an upload body; the upload job removes it.
  std::filesystem::path newUploadPath() const;

  // Parses the export at `file` (source "chatgpt" or "claude") and stores its
  // conversations for the user. `done` receives the HTTP answer: 200 with
  // {source, inserted, updated, unchanged, skipped}, or 400 with an error
  // when the file is not a readable export (then nothing is stored).
  void ingestUpload(std::string user_id, std::string source, std::filesystem::path file,
                    std::function<void(Response)> done);

  // Tells the service a user's sessions changed outside an upload (an agent
  // sync stored them with ingestSessions): queues digestion and the hooks.
  void memoryChanged(const std::string& user_id);

  // True while the user's sessions are queued for or in digestion.
  bool digesting(const std::string& user_id) const;

  // Waits until every job queued so far has finished (tests, shutdown).
  void drain();

 private:
  void run();
  void post(std::function<void(Database&)> job);
  void queueDigestion(const std::string& user_id);
  void digest(Database& db, const std::string& user_id);
  Response ingest(Database& db, const std::string& user_id, const std::string& source,
                  const std::filesystem::path& file);

  std::filesystem::path data_dir_;
  Clock clock_;
  MemoryHooks hooks_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<std::function<void(Database&)>> jobs_;
  std::set<std::string> queued_;   // users with a digestion pass waiting
  std::set<std::string> running_;  // users whose pass is running
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace lumenary::server
