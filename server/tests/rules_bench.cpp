// Measures the rule miner on the labelled history: which suggestions are
// right, which repeated rules it missed, precision and recall, and how long a
// whole pass over the history takes.
#include <chrono>
#include <cstdio>
#include <iostream>

#include "rules_fixture.h"

int main() {
  using namespace lumenary;
  const auto history = testing::loadLabelledHistory(testing::labelledHistoryPath());
  const auto start = std::chrono::steady_clock::now();
  constexpr int kPasses = 50;
  std::vector<server::rules::RuleGroup> groups;
  for (int i = 0; i < kPasses; ++i) groups = server::rules::groupCorrections(history.sessions);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() /
      kPasses;
  const auto score = testing::scoreSuggestions(history, groups);
  std::cout << "rule miner on " << history.sessions.size() << " labelled sessions:\n";
  for (const std::string& line : score.report) std::cout << line << "\n";
  std::printf(
      "precision %.2f (%d/%d)  recall %.2f (%d/%d)  goal: precision >= 0.90 at recall >= 0.70\n",
      score.precision(), score.correct, score.suggested, score.recall(), score.found,
      score.repeated_rules);
  std::printf("one mining pass: %.2f ms\n", ms);
  return 0;
}
