// Finds the standing rules a user keeps re-teaching: the places in the user's
// own turns where they correct or instruct the assistant ("no, don't …",
// "I told you …", "always …"), each turned into a normalised rule text and
// grouped with the corrections that say the same thing in other sessions.
//
// Pure and deterministic: the same sessions always give the same groups in the
// same order, with no network and no model. Safe to call from any thread; it
// touches nothing but its arguments. The method and its thresholds are
// documented in server/README.md ("How standing rules are mined").
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "storage/store.h"

namespace lumenary::server::rules {

// A group is suggested once it was seen in this many distinct sessions.
inline constexpr int kSuggestAtSessions = 3;
// Two corrections say the same thing when their content-token sets have at
// least this Jaccard similarity (or one set of two or more tokens lies wholly
// inside the other), and both ask for or both forbid.
inline constexpr double kSameRuleJaccard = 0.5;

// One correction found in a user turn.
struct Correction {
  std::string session_id;   // the memory session's id
  std::string session_key;  // source + ":" + external id: stable across re-imports
  std::string session_title;
  std::string source;
  int64_t session_created_at = 0;
  int message_index = 0;    // position of the user turn in its session
  int sentence_index = 0;   // position of the sentence in that turn
  std::string quote;        // the user's sentence, verbatim but for white space
  std::string rule;         // the normalised rule text ("Use pnpm, not npm.")
  bool negative = false;    // forbids something ("never", "don't", "stop")
  bool corrective = false;  // said as a correction ("no", "I told you", "again")
  bool after_assistant = false;
  std::set<std::string> tokens;  // content tokens, stemmed

  // "session_key#message#sentence": names this correction across re-mining.
  std::string key() const;
};

struct RuleGroup {
  std::vector<Correction> members;  // in the order they were found
  size_t representative = 0;        // index of the clearest member
  int sessions = 0;                 // distinct sessions among the members

  const Correction& best() const { return members[representative]; }
  // "corrected this in 4 sessions", "asked for this once", …
  std::string reason() const;
};

// Every correction in the user's turns of one session, in order.
std::vector<Correction> extractCorrections(const MemorySession& session);

// Reads one user sentence; true and fills `out` (rule, polarity, tokens, flags)
// when it is a correction or standing instruction.
bool readCorrection(const std::string& sentence, Correction& out);

// Content tokens of a rule text, as used for grouping.
std::set<std::string> contentTokens(const std::string& text);
bool sameRule(const std::set<std::string>& a, bool a_negative, const std::set<std::string>& b,
              bool b_negative);
double jaccard(const std::set<std::string>& a, const std::set<std::string>& b);

// Groups every correction of the sessions; groups come ordered by distinct
// sessions (most first), then by where their first member was found.
std::vector<RuleGroup> groupCorrections(const std::vector<MemorySession>& sessions);

}  // namespace lumenary::server::rules
