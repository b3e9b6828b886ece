// Distilling memory sessions: a short digest per session and the concepts
// (recurring named things: projects, products, libraries, people) across all
// of a user's sessions. Pure functions, any thread.
//
// Concept method (simple and explainable): in every message, a name is a run
// of capitalised words that does not open a sentence ("Visual Studio Code"),
// or a single word with an inner capital or digit ("TypeScript", "iOS",
// "GPT4"), or a capitalised word with a dot-suffix ("Node.js"); common
// English words are never names. A concept is a name that appears in at least
// two different sessions; concepts rank by the number of sessions that
// mention them, then by name.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "storage/store.h"

namespace lumenary::server {

struct SessionDigest {
  std::string title;
  std::string first_ask;  // the first user message, shortened
  int64_t messages = 0;
  int64_t characters = 0;
  int64_t first_at = 0;
  int64_t last_at = 0;
  std::set<std::string> names;  // named things this session mentions
};

SessionDigest digestSession(const MemorySession& session);
std::string digestJson(const SessionDigest& digest);
// The names stored in a digest's JSON text (empty when unreadable).
std::set<std::string> digestNames(const std::string& digest_json);

// Named things in one text, in the order they first appear, deduplicated.
std::vector<std::string> namedThings(const std::string& text);

struct Concept {
  std::string name;
  int64_t sessions = 0;  // sessions that mention it
};

// name → number of sessions mentioning it → ranked concepts (at least two
// sessions each), at most `limit`.
std::vector<Concept> rankConcepts(const std::map<std::string, int64_t>& session_counts,
                                  size_t limit);

}  // namespace lumenary::server
