/*
 * Reads a text file of labelled sessions into memory, writes sessions into a database, and grades
 * mined groups against the labels. The reader and the scorer meet in one key, source:external
 * id#message index: the reader files each label under it, and the scorer rebuilds it from a
 * correction to look the label up. Message indexes therefore count every turn of a session, the
 * assistant's too. Times come from the file and fixed constants, never the clock, so loading the
 * same file twice gives equal histories.
 */
#include "rules_fixture.h"

#include <fstream>
#include <stdexcept>

#include "storage/database.h"

namespace lumenary::testing {
namespace fs = std::filesystem;
using server::MemoryMessage;
using server::MemorySession;

namespace {

constexpr int64_t kFirstDay = 1767225600000;  // 2026-01-01T00:00:00Z
constexpr int64_t kDay = 86400000;

// Strips spaces and tabs only. Blank text returns early because substr would throw on an npos
// start.
std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Empty parts are kept, so "a | | b" gives "a", "" and "b", and n bars always give n + 1 parts.
// The session line check on the part count relies on that.
std::vector<std::string> splitBar(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t bar = text.find('|'); bar != std::string::npos; bar = text.find('|', start)) {
    parts.push_back(trim(text.substr(start, bar - start)));
    start = bar + 1;
  }
  parts.push_back(trim(text.substr(start)));
  return parts;
}

}  // namespace

fs::path labelledHistoryPath() {
  return fs::path(LUMENARY_SERVER_TEST_DIR) / "fixtures" / "rules_history.txt";
}

LabelledHistory loadLabelledHistory(const fs::path& file) {
  std::ifstream in(file);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  LabelledHistory history;
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.empty() || line[0] == '#') continue;
    // A session line holds source, external id, day and title. A title with a bar in it makes a
    // fifth part and is rejected.
    if (line.rfind("== ", 0) == 0) {
      auto parts = splitBar(line.substr(3));
      if (parts.size() != 4) throw std::runtime_error("bad session line " + std::to_string(number));
      MemorySession session;
      session.source = parts[0];
      session.external_id = parts[1];
      session.id = "mem_" + parts[1];
      // The day is an offset from kFirstDay: day 2 gives 1767225600000 + 2 * 86400000 =
      // 1767398400000. Text that doesn't start with a number makes stoll throw.
      session.created_at = kFirstDay + std::stoll(parts[2]) * kDay;
      session.updated_at = session.created_at;
      session.title = parts[3];
      history.sessions.push_back(std::move(session));
      continue;
    }
    if (history.sessions.empty()) throw std::runtime_error("turn before a session");
    MemorySession& session = history.sessions.back();
    // Two leading spaces continue the previous turn. Only those two are cut, so deeper indentation
    // survives, and a line of just two spaces adds an empty line, whereas a truly empty line is
    // skipped above.
    if (line.rfind("  ", 0) == 0 && !session.messages.empty()) {
      session.messages.back().text += "\n" + line.substr(2);
      continue;
    }
    // The first ": " ends the head, so later colons stay in the text: "U[pnpm]: No: use pnpm" has
    // the label "pnpm" and the text "No: use pnpm".
    const size_t colon = line.find(": ");
    if (colon == std::string::npos) throw std::runtime_error("bad turn " + std::to_string(number));
    std::string head = line.substr(0, colon);
    std::string label;
    if (size_t bracket = head.find('['); bracket != std::string::npos) {
      label = head.substr(bracket + 1, head.find(']') - bracket - 1);
      head = head.substr(0, bracket);
    }
    if (head != "U" && head != "A") throw std::runtime_error("bad role " + std::to_string(number));
    // Turns are one minute apart. The size is read before the push, so the first turn gets the
    // session's own time.
    const int64_t at = session.created_at + static_cast<int64_t>(session.messages.size()) * 60000;
    session.messages.push_back(
        MemoryMessage{head == "U" ? "user" : "assistant", line.substr(colon + 2), at});
    if (!label.empty()) {
      history
          .labels[session.source + ":" + session.external_id + "#" +
                  std::to_string(session.messages.size() - 1)]
          .insert(label);
    }
  }
  return history;
}

void insertMemory(const fs::path& data_dir, const std::string& user_id,
                  const std::vector<MemorySession>& sessions) {
  server::Database db(data_dir / "lumenary.db");
  server::Transaction tx(db);
  for (const MemorySession& s : sessions) {
    db.prepare(
          "INSERT INTO memory_sessions (id, user_id, source, external_id, title, created_at, "
          "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)")
        .bind(1, s.id)
        .bind(2, user_id)
        .bind(3, s.source)
        .bind(4, s.external_id)
        .bind(5, s.title)
        .bind(6, s.created_at)
        .bind(7, s.updated_at)
        .run();
    // Positions start at 0 in vector order, the same numbering the label keys use.
    int position = 0;
    for (const MemoryMessage& m : s.messages) {
      db.prepare(
            "INSERT INTO memory_messages (session_id, position, role, text, created_at) VALUES "
            "(?, ?, ?, ?, ?)")
          .bind(1, s.id)
          .bind(2, position++)
          .bind(3, m.role)
          .bind(4, m.text)
          .bind(5, m.created_at.value_or(s.created_at))
          .run();
    }
  }
  tx.commit();
}

// A suggestion is correct when most of its members carry one label, that label is a repeated rule,
// and no earlier group has claimed it.
MiningScore scoreSuggestions(const LabelledHistory& history,
                             const std::vector<server::rules::RuleGroup>& groups) {
  MiningScore score;
  std::map<std::string, std::set<std::string>> sessions_of;  // label → sessions
  for (const auto& [key, labels] : history.labels) {
    // Cutting the key at '#' leaves the session, so a label given three times in one session
    // counts once.
    for (const std::string& label : labels) sessions_of[label].insert(key.substr(0, key.find('#')));
  }
  std::set<std::string> repeated;
  for (const auto& [label, sessions] : sessions_of) {
    // This is the same threshold that decides below which groups count as suggested, so recall
    // isn't lowered by rules said too rarely to suggest.
    if (static_cast<int>(sessions.size()) >= server::rules::kSuggestAtSessions) {
      repeated.insert(label);
    }
  }
  score.repeated_rules = static_cast<int>(repeated.size());

  std::set<std::string> matched;
  for (const auto& group : groups) {
    if (group.sessions < server::rules::kSuggestAtSessions) continue;
    ++score.suggested;
    // The label most of the group's corrections carry; none when unlabelled.
    std::map<std::string, int> votes;
    for (const auto& c : group.members) {
      auto it = history.labels.find(c.session_key + "#" + std::to_string(c.message_index));
      if (it == history.labels.end()) continue;
      for (const std::string& label : it->second) ++votes[label];
    }
    std::string label;
    int best = 0;
    for (const auto& [name, count] : votes) {
      // The strict comparison gives a tie to the label that sorts first.
      if (count > best) {
        best = count;
        label = name;
      }
    }
    // Unlabelled members count against the label: 2 votes among 4 members fail, 3 among 5 pass.
    const bool majority = best * 2 > static_cast<int>(group.members.size());
    // The insert comes last so that only a group passing the other two tests claims the label. A
    // second group for the same label then fails and lowers precision.
    const bool correct = majority && repeated.count(label) && matched.insert(label).second;
    if (correct) ++score.correct;
    score.report.push_back(std::string(correct ? "  ok    " : "  WRONG ") + "[" +
                           (label.empty() ? "-" : label) + "] " + group.best().rule + " (" +
                           std::to_string(group.sessions) + " sessions)");
  }
  for (const std::string& label : repeated) {
    if (matched.count(label)) {
      ++score.found;
    } else {
      score.report.push_back("  MISSED [" + label + "]");
    }
  }
  return score;
}

}  // namespace lumenary::testing
