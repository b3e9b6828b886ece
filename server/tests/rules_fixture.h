// The labelled history the rule miner is measured on, and the measurement:
// loads server/tests/fixtures/rules_history.txt (format in its header), puts
// sessions into a data directory's database, and scores mined groups against
// the labels. Shared by the tests, `make bench` and the end-to-end seeding tool.
#pragma once

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "rules/correction_miner.h"
#include "storage/store.h"

namespace lumenary::testing {

struct LabelledHistory {
  std::vector<server::MemorySession> sessions;
  // "source:external id#message index" → the rules that user turn expresses.
  std::map<std::string, std::set<std::string>> labels;
};

LabelledHistory loadLabelledHistory(const std::filesystem::path& file);
std::filesystem::path labelledHistoryPath();

// Writes the sessions (and their messages) for the user straight into the
// database of a data directory; ids and timestamps come from the sessions.
void insertMemory(const std::filesystem::path& data_dir, const std::string& user_id,
                  const std::vector<server::MemorySession>& sessions);

struct MiningScore {
  int suggested = 0;       // groups seen in enough sessions to be suggested
  int correct = 0;         // of those, the ones that are one true rule, once
  int repeated_rules = 0;  // labelled rules the user repeated in enough sessions
  int found = 0;           // of those, the ones some suggestion is
  double precision() const { return suggested ? static_cast<double>(correct) / suggested : 1; }
  double recall() const { return repeated_rules ? static_cast<double>(found) / repeated_rules : 1; }
  std::vector<std::string> report;  // one line per suggestion and per missed rule
};

MiningScore scoreSuggestions(const LabelledHistory& history,
                             const std::vector<server::rules::RuleGroup>& groups);

}  // namespace lumenary::testing
