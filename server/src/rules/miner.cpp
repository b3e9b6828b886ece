/*
 * Turns grouped corrections into the stored list of mined rules and keeps that list current in the
 * background. A pass copies a user's sessions and fingerprint on the store's thread, groups them
 * on the worker, then posts back a task that ranks the groups against the rules stored at that
 * moment and replaces the list. running_ and again_ belong to the owner's thread and take no lock;
 * jobs_ and stopping_ are shared with the worker under mutex_.
 */
#include "rules/miner.h"

#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/log.h"

namespace lumenary::server::rules {
namespace {

using nlohmann::json;

// FNV-1a, 64 bits: a short stable id from a correction's key.
std::string stableId(const std::string& key) {
  uint64_t hash = 1469598103934665603ull;
  for (unsigned char c : key) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  char text[20];
  std::snprintf(text, sizeof text, "r%016llx", static_cast<unsigned long long>(hash));
  return text;
}

// The next pass reads `negative` and `key` back in rankMinedRules, and the routes read
// `sessionId`, `session`, `source` and `quote`, so a renamed field has to change there too.
json evidenceJson(const RuleGroup& group) {
  json corrections = json::array();
  for (const Correction& c : group.members) {
    corrections.push_back(json{{"key", c.key()},
                               {"sessionId", c.session_id},
                               {"session", c.session_title},
                               {"source", c.source},
                               {"quote", c.quote},
                               {"rule", c.rule},
                               {"corrective", c.corrective}});
  }
  return json{{"negative", group.best().negative}, {"corrections", corrections}};
}

struct Previous {
  const MinedRule* rule;
  std::set<std::string> keys;
  std::set<std::string> tokens;
  bool negative = false;
  bool claimed = false;
};

}  // namespace

// Twelve characters are enough for the longest cue. The space that ends each cue keeps "Stopwatch"
// from matching "stop ".
bool forbids(const std::string& rule) {
  std::string lower;
  for (char c : rule.substr(0, 12))
    lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const char* cue : {"never ", "don't ", "dont ", "do not ", "stop ", "avoid ", "no more "}) {
    if (lower.starts_with(cue)) return true;
  }
  return false;
}

std::vector<MinedRule> rankMinedRules(const std::vector<RuleGroup>& groups,
                                      const std::vector<MinedRule>& previous) {
  std::vector<Previous> before;
  for (const MinedRule& rule : previous) {
    // Polarity comes from the text first; a boolean stored in the evidence replaces it. Evidence
    // that does not parse to an object leaves no keys, so such a rule can match only by its
    // wording.
    Previous p{&rule, {}, contentTokens(rule.rule), forbids(rule.rule)};
    json evidence = json::parse(rule.evidence, nullptr, false);
    if (evidence.is_object()) {
      if (evidence.value("negative", json()).is_boolean()) p.negative = evidence["negative"];
      for (const json& c : evidence.value("corrections", json::array())) {
        if (c.is_object() && c.value("key", json()).is_string()) p.keys.insert(c["key"]);
      }
    }
    before.push_back(std::move(p));
  }

  std::vector<MinedRule> out;
  std::set<std::string> used_ids;
  for (const RuleGroup& group : groups) {
    std::set<std::string> keys;
    for (const Correction& c : group.members) keys.insert(c.key());
    // The earlier rule with the most shared evidence, else one that says the same.
    Previous* match = nullptr;
    size_t best_shared = 0;
    for (Previous& p : before) {
      if (p.claimed) continue;
      size_t shared = 0;
      for (const std::string& key : keys) shared += p.keys.count(key);
      // Strictly greater, so a tie goes to the rule earlier in `previous` and zero shared keys are
      // no match. With shared counts 1, 3, 3 the second rule is taken.
      if (shared > best_shared) {
        best_shared = shared;
        match = &p;
      }
    }
    if (!match) {
      for (Previous& p : before) {
        if (!p.claimed &&
            sameRule(group.best().tokens, group.best().negative, p.tokens, p.negative)) {
          match = &p;
          break;
        }
      }
    }

    MinedRule rule;
    if (match) {
      match->claimed = true;
      rule.id = match->rule->id;
      rule.status = match->rule->status;
    } else {
      rule.id = stableId(group.members.front().key());
      // Another group may already hold the id made from this first key, for instance after one
      // group split in two; hashing the key with "/2", then "/3", gives a different one.
      for (int n = 2; used_ids.count(rule.id); ++n) {
        rule.id = stableId(group.members.front().key() + "/" + std::to_string(n));
      }
    }
    used_ids.insert(rule.id);
    rule.rule = group.best().rule;
    rule.occurrences = group.sessions;
    rule.reason = group.reason();
    rule.quote = group.best().quote;
    rule.evidence = evidenceJson(group).dump();
    out.push_back(std::move(rule));
  }
  for (const Previous& p : before) {
    if (!p.claimed && p.rule->status != "open" && !used_ids.count(p.rule->id)) {
      out.push_back(*p.rule);
    }
  }
  return out;
}

void mineRules(Store& store, const std::string& user_id, int64_t now) {
  // Read before the sessions: if they change in between, the older fingerprint is stored and
  // ensureFresh starts another pass.
  const std::string fingerprint = store.memoryFingerprint(user_id);
  const std::vector<RuleGroup> groups = groupCorrections(store.memorySessions(user_id));
  store.replaceMinedRules(user_id, rankMinedRules(groups, store.minedRules(user_id)), fingerprint,
                          now);
}

RuleMiner::RuleMiner(Store& store, Clock clock, std::function<void(Task)> post, int delay_ms)
    : store_(store), clock_(std::move(clock)), post_(std::move(post)), delay_ms_(delay_ms) {
  worker_ = std::thread([this] { work(); });
}

RuleMiner::~RuleMiner() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the mutex so the worker cannot test the flag, miss the wake-up and sleep on. Jobs
    // still queued are dropped; join waits for a grouping in progress.
    stopping_ = true;
  }
  wake_.notify_all();
  worker_.join();
}

void RuleMiner::memoryChanged(const std::string& user_id) {
  if (running_.count(user_id)) {
    again_.insert(user_id);
    return;
  }
  start(user_id);
}

void RuleMiner::ensureFresh(const std::string& user_id) {
  if (running_.count(user_id)) return;
  const std::string now = store_.memoryFingerprint(user_id);
  // A user with no stored pass counts as mined from empty memory, so a pass starts only if the
  // fingerprint differs from that.
  const std::string mined = store_.minedFingerprint(user_id).value_or(Store::kEmptyMemory);
  if (now != mined) start(user_id);
}

bool RuleMiner::mining(const std::string& user_id) const { return running_.count(user_id) > 0; }

std::function<void(const std::string&)> RuleMiner::hook() {
  return [this](const std::string& user_id) { memoryChanged(user_id); };
}

void RuleMiner::start(const std::string& user_id) {
  running_.insert(user_id);
  Job job{user_id, store_.memoryFingerprint(user_id), store_.memorySessions(user_id)};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void RuleMiner::work() {
  for (;;) {
    Job job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (stopping_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    auto groups = std::make_shared<std::vector<RuleGroup>>(groupCorrections(job.sessions));
    if (delay_ms_ > 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (wake_.wait_for(lock, std::chrono::milliseconds(delay_ms_),
                         [this] { return stopping_; })) {
        return;
      }
    }
    // Ranking waits for the owner's thread so that it sees decisions made while the grouping ran.
    // The shared pointer lets std::function copy the task without copying the groups.
    post_([this, user_id = job.user_id, fingerprint = job.fingerprint, groups] {
      try {
        store_.replaceMinedRules(user_id, rankMinedRules(*groups, store_.minedRules(user_id)),
                                 fingerprint, clock_());
      } catch (const std::exception& e) {
        logLine(LogLevel::kError,
                std::string("rule mining could not store its result: ") + e.what());
      }
      // Cleared even when storing threw a standard exception, and before start, which marks the
      // user as running again.
      running_.erase(user_id);
      if (again_.erase(user_id)) start(user_id);
    });
  }
}

}  // namespace lumenary::server::rules
