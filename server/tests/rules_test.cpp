// The rule miner: reading corrections out of real-looking text, grouping them
// across sessions, the labelled history it is measured on, ids and decisions
// across re-mining, the rules routes, and holding the local model to the
// enforced rules.
#include <gtest/gtest.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "rules/correction_miner.h"
#include "rules/miner.h"
#include "rules/routes.h"
#include "rules_fixture.h"
#include "runs/offline_model.h"
#include "server_process.h"

namespace lumenary::testing {
namespace {

using nlohmann::json;
using server::MemoryMessage;
using server::MemorySession;
using server::Store;
using server::User;
namespace rules = server::rules;

// The rule is the exact cleaned-up text expected, not the words as typed. The negative flag is
// compared only when a rule is expected.
struct SentenceCase {
  const char* sentence;
  const char* rule;  // nullptr: not a rule
  bool negative = false;
};

class ReadsCorrections : public ::testing::TestWithParam<SentenceCase> {};

TEST_P(ReadsCorrections, AsARuleOrNot) {
  const SentenceCase& c = GetParam();
  rules::Correction out;
  const bool read = rules::readCorrection(c.sentence, out);
  // For a sentence that is no rule only the return value counts; whatever was left in the output
  // is printed to show what was misread.
  if (!c.rule) {
    EXPECT_FALSE(read) << c.sentence << " → " << out.rule;
    return;
  }
  ASSERT_TRUE(read) << c.sentence;
  EXPECT_EQ(out.rule, c.rule);
  EXPECT_EQ(out.negative, c.negative) << c.sentence;
}

INSTANTIATE_TEST_SUITE_P(
    Sentences, ReadsCorrections,
    ::testing::Values(SentenceCase{"No, use pnpm, not npm.", "Use pnpm, not npm."},
                      SentenceCase{"I told you to use pnpm instead of npm!",
                                   "Use pnpm instead of npm."},
                      SentenceCase{"i TOLD you NOT to push to main", "Don't push to main.", true},
                      SentenceCase{"I keep telling you: never push directly to main.",
                                   "Never push directly to main.", true},
                      SentenceCase{"Ugh — stop apologizing!!", "Stop apologizing.", true},
                      SentenceCase{"Please don’t add comments to every line, thanks.",
                                   "Don't add comments to every line.", true},
                      SentenceCase{"You should always run the tests before saying it's done.",
                                   "Always run the tests before saying it's done."},
                      SentenceCase{"from now on, use metric units", "Use metric units."},
                      SentenceCase{"No any in TypeScript, please.", "No any in TypeScript.", true},
                      SentenceCase{"I told you to use conventional commits: chore(deps): bump",
                                   "Use conventional commits."},
                      SentenceCase{"We use pnpm here, not npm.", "Use pnpm here, not npm."},
                      // Questions, idioms, statements about oneself and one-off asks are not rules.
                      SentenceCase{"Should I never use var?", nullptr},
                      SentenceCase{"Why does it always fail on CI?", nullptr},
                      SentenceCase{"I never understood closures.", nullptr},
                      SentenceCase{"Never mind the salt, I have some.", nullptr},
                      SentenceCase{"Don't worry about the styling for now.", nullptr},
                      SentenceCase{"No problem.", nullptr}, SentenceCase{"Stop.", nullptr},
                      SentenceCase{"Keep going!", nullptr},
                      SentenceCase{"Use a log scale for this one.", nullptr},
                      SentenceCase{"Add a lint script to the root.", nullptr},
                      SentenceCase{"Don't forget the semicolon on line 42.", nullptr}));

// Days count from the Unix epoch here, not from the first day of the labelled history. Every
// message gets the session's own time, so only the order in the vector tells turns apart. The id
// also becomes the external id, so two sessions stored in one test need different ids.
MemorySession session(const std::string& id, int64_t day,
                      std::vector<std::pair<std::string, std::string>> turns,
                      const std::string& source = "claude_code") {
  MemorySession s;
  s.id = "mem_" + id;
  s.source = source;
  s.external_id = id;
  s.title = "Session " + id;
  s.created_at = day * 86400000;
  s.updated_at = s.created_at;
  for (auto& [role, text] : turns) s.messages.push_back(MemoryMessage{role, text, s.created_at});
  return s;
}

// The fenced lines and the quoted line would each read as a rule if taken as the user's words.
// Only the last line may count, and its backticks must be gone from the rule.
TEST(CorrectionText, CodeAndQuotedLinesAreNotTheUsersWords) {
  MemorySession s = session("c1", 1,
                            {{"assistant", "Done."},
                             {"user",
                              "Here is the log:\n```\nnever call init twice\nAlways retry\n```\n"
                              "> Don't touch the config\nNo, use `pnpm`, not `npm`."}});
  auto found = rules::extractCorrections(s);
  // A fatal check, since the next lines index the first element.
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].rule, "Use pnpm, not npm.");
  EXPECT_TRUE(found[0].corrective);
  EXPECT_TRUE(found[0].after_assistant);
  // Only the user's turns are read.
  MemorySession a = session("c2", 1, {{"user", "Hi"}, {"assistant", "Never push to main."}});
  EXPECT_TRUE(rules::extractCorrections(a).empty());
}

// One user complaining three times in a session gives three members but one session, and the
// reason follows the session count. That keeps a single bad conversation from looking like a
// lasting habit.
TEST(CorrectionGroups, SessionsAreCountedOnceWhateverTheRepeats) {
  std::vector<MemorySession> sessions = {
      session("a", 1,
              {{"assistant", "Sorry!"},
               {"user", "Stop apologizing."},
               {"assistant", "Sorry again!"},
               {"user", "Again: stop apologizing."},
               {"assistant", "I apologize."},
               {"user", "I said stop apologizing!"}}),
  };
  auto groups = rules::groupCorrections(sessions);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].members.size(), 3u);
  EXPECT_EQ(groups[0].sessions, 1);
  EXPECT_EQ(groups[0].reason(), "corrected this once");

  // Two more sessions word the rule differently, one with "Don't" and one with the spelling
  // "apologising". Both must join the existing group, which makes 1 + 1 + 1 = 3 sessions although
  // five corrections were made.
  sessions.push_back(session("b", 2, {{"assistant", "So sorry."}, {"user", "Don't apologize."}}));
  sessions.push_back(session("c", 3, {{"assistant", "Apologies."}, {"user", "Stop apologising!"}}));
  groups = rules::groupCorrections(sessions);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(groups[0].sessions, 3);
  EXPECT_EQ(groups[0].reason(), "corrected this in 3 sessions");
}

// The first two rules differ only in "always" and "never", the last two only in "var" and "any".
// Four groups from four sessions means that nothing was merged and nothing was dropped.
TEST(CorrectionGroups, OppositeRulesAndDifferentRulesStayApart) {
  auto groups = rules::groupCorrections({
      session("a", 1, {{"user", "Always use semicolons."}}),
      session("b", 2, {{"user", "Never use semicolons."}}),
      session("c", 3, {{"user", "Never use var."}}),
      session("d", 4, {{"user", "Never use any."}}),
  });
  EXPECT_EQ(groups.size(), 4u);
}

TEST(LabelledHistory, SuggestionsArePreciseAndFindMostRepeatedRules) {
  LabelledHistory history = loadLabelledHistory(labelledHistoryPath());
  // Guards the scores below: with no suggestions and no repeated rules, precision and recall both
  // come out as 1, so an empty history would pass.
  ASSERT_GE(history.sessions.size(), 40u);
  MiningScore score = scoreSuggestions(history, rules::groupCorrections(history.sessions));
  // Printed before the checks, so a failing run shows which suggestions were wrong and which rules
  // were missed.
  for (const std::string& line : score.report) std::cout << line << "\n";
  std::cout << "precision " << score.precision() << " (" << score.correct << "/" << score.suggested
            << "), recall " << score.recall() << " (" << score.found << "/" << score.repeated_rules
            << ")\n";
  // The two limits hold each other in check. Suggesting nothing would give a precision of 1 but a
  // recall of 0, and suggesting everything would raise recall at the cost of precision.
  EXPECT_GE(score.precision(), 0.9);
  EXPECT_GE(score.recall(), 0.7);
}

// A store with one user, and the routes called as the server calls them.
class RulesStore : public ::testing::Test {
 protected:
  void SetUp() override { user_ = store_.findOrCreateUser("ruth@example.com", 1); }

  // Writes to the same data directory that the store has open, under the id SetUp obtained.
  // Nothing is mined here; a test calls mineRules itself when it wants the new sessions counted.
  void addSessions(const std::vector<MemorySession>& sessions) {
    insertMemory(dir_.path(), user_.id, sessions);
  }
  // A wrong status is reported with the body but doesn't stop the helper, which goes on to parse
  // the body as JSON.
  json get(const std::string& what) {
    auto r = rules::handle(store_, nullptr, user_, "GET", {"me", what}, "", 10);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body);
  }
  // With no body given, the default is a JSON null, which is sent as an empty string and not as
  // the text "null".
  server::Response post(std::vector<std::string> path, const json& body = nullptr) {
    return rules::handle(store_, nullptr, user_, "POST", path, body.is_null() ? "" : body.dump(),
                         10);
  }
  // Keeps the order of the listing, so callers can check order as well as content.
  std::vector<std::string> texts(const json& list) {
    std::vector<std::string> out;
    for (const json& item : list) out.push_back(item["rule"]);
    return out;
  }

  // The order of these members matters. They are built from top to bottom, so the directory exists
  // before the store opens in it, and destroyed in reverse, so the store goes first.
  TempDir dir_;
  Store store_{dir_.path()};
  User user_;
};

// The number sets the id, the day and the phrasing, so calls within one test must use ranges that
// don't overlap. From 1 with a count of 3 gives p1 to p3 with phrasings 1, 2 and 3; from 4 with a
// count of 2 gives p4 and p5 with phrasings 0 and 1. The wording varies so that grouping has to
// work by meaning, not by equal text.
std::vector<MemorySession> pnpmSessions(int from, int count) {
  std::vector<MemorySession> out;
  const char* phrasings[] = {"No, use pnpm, not npm.", "I told you to use pnpm instead of npm!",
                             "Please use pnpm instead of npm.", "Use pnpm, not npm. Again."};
  for (int i = from; i < from + count; ++i) {
    out.push_back(session("p" + std::to_string(i), i,
                          {{"user", "Install lodash."},
                           {"assistant", "Run npm install lodash."},
                           {"user", phrasings[i % 4]}}));
  }
  return out;
}

// Mines three times: once to get an id, once with nothing new, and once with more evidence.
TEST_F(RulesStore, IdsStayAndCountsGrowAcrossReMining) {
  addSessions(pnpmSessions(1, 3));
  addSessions({session("x", 9, {{"assistant", "Hi"}, {"user", "Never use emojis in commits."}})});
  rules::mineRules(store_, user_.id, 100);
  json first = get("rules");
  // The rule seen in three sessions is suggested, while the one seen in a single session is only
  // listed as emerging.
  ASSERT_EQ(first["rules"].size(), 1u) << first.dump();
  const std::string id = first["rules"][0]["id"];
  EXPECT_EQ(first["rules"][0]["occurrences"], 3);
  EXPECT_EQ(first["rules"][0]["reason"], "corrected this in 3 sessions");
  EXPECT_EQ(first["rules"][0]["evidence"].size(), 3u);
  ASSERT_EQ(first["emerging"].size(), 1u);
  EXPECT_EQ(first["emerging"][0]["rule"], "Never use emojis in commits.");
  EXPECT_EQ(first["emerging"][0]["occurrences"], 1);

  // Only the mining time differs from the first run, so the whole listing must be equal, ids
  // included.
  rules::mineRules(store_, user_.id, 200);
  EXPECT_EQ(get("rules"), first);

  // Two new sessions bring the count to 3 + 2 = 5, under the id the rule already had.
  addSessions(pnpmSessions(4, 2));
  rules::mineRules(store_, user_.id, 300);
  json later = get("rules");
  EXPECT_EQ(later["rules"][0]["id"], id);
  EXPECT_EQ(later["rules"][0]["occurrences"], 5);
}

TEST_F(RulesStore, DismissedStaysDismissedAndAcceptedBecomesEnforced) {
  addSessions(pnpmSessions(1, 3));
  addSessions({session("m1", 10, {{"user", "Never push to main."}}),
               session("m2", 11, {{"user", "Don't push directly to main."}}),
               session("m3", 12, {{"user", "I told you never to push to main."}})});
  rules::mineRules(store_, user_.id, 100);
  json listed = get("rules");
  ASSERT_EQ(listed["rules"].size(), 2u) << listed.dump();
  std::string pnpm, main;
  // The ids are told apart by the rule text, so the order of the listing doesn't matter. The
  // conditional picks which of the two strings is assigned.
  for (const json& r : listed["rules"]) {
    (r["rule"].get<std::string>().find("pnpm") != std::string::npos ? pnpm : main) = r["id"];
  }

  EXPECT_EQ(post({"me", "rules", pnpm, "dismiss"}).status, 200);
  EXPECT_EQ(post({"me", "rules", main, "accept"}).status, 200);
  // The refusals differ: a rule already accepted gives 409, an unknown id 404, and an unknown
  // action 400 even though the id exists.
  EXPECT_EQ(post({"me", "rules", main, "accept"}).status, 409);
  EXPECT_EQ(post({"me", "rules", "r0000000000000000", "accept"}).status, 404);
  EXPECT_EQ(post({"me", "rules", main, "enforce"}).status, 400);

  // More evidence for both arrives; neither comes back as a suggestion.
  addSessions(pnpmSessions(20, 2));
  addSessions({session("m4", 30, {{"user", "Never push to main!"}})});
  rules::mineRules(store_, user_.id, 200);
  json after = get("rules");
  EXPECT_TRUE(after["rules"].empty()) << after.dump();
  // Still one entry, so the new session about main didn't add a second copy of the accepted rule.
  ASSERT_EQ(after["enforced"].size(), 1u);
  EXPECT_EQ(after["enforced"][0]["source"], "mined");
  // Said up front, not in answer to the assistant: "asked for".
  EXPECT_EQ(after["enforced"][0]["reason"], "asked for this in 3 sessions");
}

// Adding doesn't check for duplicates, so the same text posted twice is listed twice, and one
// removal by text must take both.
TEST_F(RulesStore, CorrectionsAddByTextAndRemoveEveryCopy) {
  // The outer spaces must be trimmed before storing; the listing and the removal below use the
  // bare text.
  const json rule = {{"rule", "  Always run the tests before saying done.  "}};
  EXPECT_EQ(post({"me", "corrections"}, rule).status, 200);
  EXPECT_EQ(post({"me", "corrections"}, rule).status, 200);
  EXPECT_EQ(
      post({"me", "corrections"}, {{"rule", "Reply in English."}, {"reason", "I asked"}}).status,
      200);
  json listed = get("rules");
  EXPECT_EQ(
      texts(listed["enforced"]),
      (std::vector<std::string>{"Always run the tests before saying done.",
                                "Always run the tests before saying done.", "Reply in English."}));
  EXPECT_EQ(listed["enforced"][0]["source"], "manual");
  EXPECT_EQ(listed["enforced"][2]["reason"], "I asked");

  auto removed =
      post({"me", "corrections", "remove"}, {{"rule", "Always run the tests before saying done."}});
  EXPECT_EQ(json::parse(removed.body)["removed"], 2);
  EXPECT_EQ(texts(get("rules")["enforced"]), (std::vector<std::string>{"Reply in English."}));

  // Refused in turn: a rule that is blank once trimmed, one that isn't a string, a missing one,
  // and one of 501 characters. The check after the loop shows that 500 is still accepted.
  for (const json& bad : {json{{"rule", "   "}}, json{{"rule", 5}}, json::object(),
                          json{{"rule", std::string(501, 'x')}}}) {
    EXPECT_EQ(post({"me", "corrections"}, bad).status, 400) << bad.dump();
  }
  EXPECT_EQ(post({"me", "corrections"}, json{{"rule", std::string(500, 'x')}}).status, 200);
}

TEST_F(RulesStore, ARuleEnforcedByHandIsNotSuggestedAgain) {
  addSessions(pnpmSessions(1, 3));
  rules::mineRules(store_, user_.id, 100);
  ASSERT_EQ(get("rules")["rules"].size(), 1u);
  // No mining runs between this post and the next listing, so adding the rule by hand must be
  // enough to take the suggestion away.
  post({"me", "corrections"}, {{"rule", "Use pnpm instead of npm."}});
  EXPECT_TRUE(get("rules")["rules"].empty());
}

TEST(LocalModel, StatesWhichStandingRulesHeldTheReply) {
  // Joins the deltas of the token events into the full reply and skips the other items.
  auto replyText = [](std::vector<std::string> standing) {
    server::ModelRequest request{"local", "Hello", "thr_1", 1, std::move(standing)};
    std::string text;
    for (const auto& item : server::composeReply(request, server::Pace{0, 0}).items) {
      if (item.kind == server::ScriptItem::Kind::kChat && item.event["type"] == "token") {
        text += item.event["delta"].get<std::string>();
      }
    }
    return text;
  };
  // Without standing rules the reply must not mention them at all.
  EXPECT_EQ(replyText({}).find("Held to"), std::string::npos);
  // Covers the singular "rule" for a count of one, then the plural for two. The line break inside
  // the second rule must become a space, or the rule would spill out of its one-line list entry.
  EXPECT_TRUE(replyText({"Use pnpm."}).ends_with("\nHeld to 1 standing rule.\n\n- Use pnpm.\n"));
  EXPECT_TRUE(replyText({"Use pnpm.", "Never push\nto main."})
                  .ends_with("Held to 2 standing rules.\n\n- Use pnpm.\n- Never push to main.\n"));
}

}  // namespace
}  // namespace lumenary::testing
