// Mining the user's memory into suggested standing rules, and keeping the
// result: ids carried over between passes, decisions (accepted, dismissed)
// kept, the memory fingerprint each pass was mined from.
//
// `mineRules` does one whole pass on the calling thread. `RuleMiner` runs
// passes in the background for the server: the store is read and written
// only on its owner's thread (through `post`), the text work runs on one
// worker thread, and triggers that arrive during a pass are folded into one
// more pass.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "rules/correction_miner.h"
#include "storage/store.h"

namespace lumenary::server::rules {

// How many emerging rules a pass keeps: a sample, not the whole tail.
inline constexpr size_t kEmergingSample = 5;

// The stored list for a fresh grouping: each group takes the id (and the
// user's decision) of the previous rule it shares evidence with, else of a
// previous rule that says the same thing, else a new id derived from its
// first correction. Decided rules no group claims are kept so that a decision
// outlives the evidence; undecided ones are dropped.
std::vector<MinedRule> rankMinedRules(const std::vector<RuleGroup>& groups,
                                      const std::vector<MinedRule>& previous);

// One whole pass for one user on the calling thread.
void mineRules(Store& store, const std::string& user_id, int64_t now);

// True when the rule text forbids something ("Never …", "Don't …").
bool forbids(const std::string& rule);

class RuleMiner {
 public:
  using Task = std::function<void()>;
  // `post` runs a task on the thread that owns the store.
  // `delay_ms` stretches every pass (tests watch the mining state with it).
  RuleMiner(Store& store, Clock clock, std::function<void(Task)> post, int delay_ms = 0);
  ~RuleMiner();
  RuleMiner(const RuleMiner&) = delete;
  RuleMiner& operator=(const RuleMiner&) = delete;

  // The user's memory changed (an import, a sync): mine again. Owner's thread.
  void memoryChanged(const std::string& user_id);
  // Mines when the memory changed since the last stored pass, so a restart
  // or a writer that did not call the hook is caught up. Owner's thread.
  void ensureFresh(const std::string& user_id);
  bool mining(const std::string& user_id) const;
  // What the memory side calls after it changed a user's sessions.
  std::function<void(const std::string& user_id)> hook();

 private:
  struct Job {
    std::string user_id;
    std::string fingerprint;
    std::vector<MemorySession> sessions;
  };
  void start(const std::string& user_id);
  void work();

  Store& store_;
  Clock clock_;
  std::function<void(Task)> post_;
  int delay_ms_ = 0;
  std::set<std::string> running_;  // owner's thread
  std::set<std::string> again_;    // owner's thread: changed during a pass

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace lumenary::server::rules
