// The real agent against a real `lumenary serve` (ephemeral port, temporary
// data directory and HOME), compared by what the server stored: both formats
// synced exactly once, appends added alone, kill -9 in the middle of a long
// sync, an outage, a revoked and then replaced token, a malformed line.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "agent_harness.h"
#include "http_client.h"
#include "server_process.h"
#include "sign_in.h"

namespace lumenary::watch {
namespace {

using nlohmann::json;
using testing::httpRequest;
using testing::HttpResponse;

// Runs the agent against a real server process and judges it mainly by the rows in the server's
// SQLite database. SetUp starts the server, signs a user in and creates an API token; a test then
// writes session files under the temporary HOME, puts the token in the credential file and starts
// the agent. Agent and server are separate processes, so the tests poll until the stored rows and
// the agent's own report both show the work done.
const char* const kCodexMeta =
    R"({"timestamp":"2026-12-01T10:00:00Z","type":"session_meta","payload":{"id":"cx-1","cwd":"/home/me"}})"
    "\n";
// The metadata line before this one gives no turn but still counts for offsets: this turn's offset
// is the full length of kCodexMeta, newline included.
const char* const kCodexUser =
    R"({"timestamp":"2026-12-01T10:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Never push to main."}]}})"
    "\n";

// The test framework builds a new fixture object for each test, so none sees the rows, tokens or
// offsets of another.
class AgentServeTest : public ::testing::Test {
 protected:
  // The order matters: signing in needs the port, and creating the agent's token goes through
  // call(), which needs both the port and the access token.
  void SetUp() override {
    server_ = std::make_unique<testing::ServerProcess>(data_.path());
    port_ = server_->port();
    const testing::SignedIn user = testing::signInAs(port_, "ann@example.com");
    access_ = user.access_token;
    user_id_ = user.user_id;
    token_ = newAgentToken();
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Speaks as the signed-in user, with the access token and not the agent's API token, so it goes
  // on working after the agent's tokens are revoked.
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") {
    testing::Headers headers = {{"Authorization", "Bearer " + access_}};
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return httpRequest(port_, method, target, headers, body);
  }
  // What a desktop sign-in provisions: an API token for the agent.
  std::string newAgentToken() {
    HttpResponse created = call("POST", "/tokens", json{{"name", "Desktop ingest daemon"}}.dump());
    // An ASSERT cannot be used in a function that returns a value, as it expands to a plain
    // return.
    EXPECT_EQ(created.status, 201) << created.body;
    return created.json()["token"];
  }
  void revokeAgentTokens() {
    const json tokens = call("GET", "/tokens").json()["tokens"];
    for (const json& token : tokens) {
      // Revoked tokens stay in the list with revoked_at set, so they are passed over.
      if (!token["revoked_at"].is_null()) continue;
      HttpResponse revoked = call("DELETE", "/tokens/" + token["id"].get<std::string>());
      EXPECT_EQ(revoked.status, 200) << revoked.body;
    }
  }

  // Every turn the server stored for the user: "source/session@offset role: text", in order.
  std::vector<std::string> stored() const {
    std::vector<std::string> out;
    sqlite3* db = nullptr;
    const auto path = (data_.path() / "lumenary.db").string();
    // A failed open gives an empty list, which a polling caller takes as not stored yet. SQLite
    // may hand out a handle even when opening fails, hence the close on that path too.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
      sqlite3_close(db);
      return out;
    }
    // Waits up to two seconds for a lock the server holds. Without it a busy database would end
    // the loop below early and a short list would look like missing turns.
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    // If this fails, the statement stays null, stepping it gives an error instead of a row, and
    // the list comes back empty. Sorting by source puts claude_code before codex, an order the
    // expected lists rely on.
    sqlite3_prepare_v2(db,
                       "SELECT s.source, s.external_id, m.source_offset, m.role, m.text FROM "
                       "memory_sessions s JOIN memory_messages m ON m.session_id = s.id WHERE "
                       "s.user_id = ? ORDER BY s.source, s.external_id, m.position",
                       -1, &s, nullptr);
    sqlite3_bind_text(s, 1, user_id_.c_str(), -1, SQLITE_TRANSIENT);
    while (sqlite3_step(s) == SQLITE_ROW) {
      // SQLite converts numbers to text on request, so the offset is read like the other columns.
      // A NULL column gives a null pointer, from which a std::string must not be built.
      auto text = [&](int column) {
        const auto* value = sqlite3_column_text(s, column);
        return value ? std::string(reinterpret_cast<const char*>(value)) : std::string();
      };
      out.push_back(text(0) + "/" + text(1) + "@" + text(2) + " " + text(3) + ": " + text(4));
    }
    // The statement must go first, since sqlite3_close refuses a connection that still has one.
    sqlite3_finalize(s);
    sqlite3_close(db);
    return out;
  }
  // The counts are of sessions, not turns: the first test stores two Claude Code turns and expects
  // 1.
  json sources() { return call("GET", "/me/profile").json()["profile"]["stats"]["sources"]; }
  // A missing report counts as not idle. An idle report can be older than the latest append, so
  // callers pair this with a check of the stored rows or of the agent's pid.
  bool idle() const {
    auto report = agent_.report();
    return report && report->state == "idle";
  }

  // Members are destroyed in reverse order, which is needed here: the agent is killed first, then
  // the server goes, and the data directory outlives the server that uses it.
  testing::TempDir data_;
  std::unique_ptr<testing::ServerProcess> server_;
  uint16_t port_ = 0;
  std::string access_, user_id_, token_;
  AgentHome agent_;
  // Refers into agent_, so it must stay declared after it.
  const std::filesystem::path& home_ = agent_.path();
};

TEST_F(AgentServeTest, BothFormatsAreStoredOnceAndAnAppendAddsOnlyTheNewTurn) {
  const auto claude = home_ / ".claude/projects/-home-me-app/cc-1.jsonl";
  std::filesystem::create_directories(claude.parent_path());
  const std::string first = claude_line("user", "Always run the tests first.");
  const std::string broken = "{broken line\n";
  std::ofstream(claude) << first << broken << claude_line("assistant", "Will do.");
  const auto codex = home_ / ".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-cx-1.jsonl";
  std::filesystem::create_directories(codex.parent_path());
  std::ofstream(codex) << kCodexMeta << kCodexUser;

  agent_.write_credentials(origin(), token_);
  ASSERT_GT(agent_.start(), 0);
  // The malformed line gives no turn, but its bytes still move the next turn's offset.
  const std::string assistant_at = std::to_string(first.size() + broken.size());
  const std::vector<std::string> expected = {
      "claude_code/cc-1@0 user: Always run the tests first.",
      "claude_code/cc-1@" + assistant_at + " assistant: Will do.",
      "codex/cx-1@" + std::to_string(std::string(kCodexMeta).size()) +
          " user: Never push to main."};
  // The whole list is compared, so a turn stored twice fails the test just as a missing one does.
  ASSERT_TRUE(eventually([&] { return stored() == expected && idle(); }, 30)) << agent_.log();
  EXPECT_EQ(agent_.report()->skipped_lines, 1);
  // Counts the sessions sent in this run of the agent, not distinct ones: two files give 2, the
  // append makes it 3, and after the restart it begins again at 0.
  EXPECT_EQ(agent_.report()->sessions_synced, 2);
  EXPECT_EQ(sources(), (json::array({{{"source", "claude_code"}, {"count", 1}},
                                     {{"source", "codex"}, {"count", 1}}})));
  // The agent's machine is the server's own: listed once, as this machine, seen just now.
  const json devices = call("GET", "/devices").json();
  ASSERT_EQ(devices["devices"].size(), 1u) << devices.dump();
  EXPECT_EQ(devices["devices"][0]["install_id"], devices["thisInstallId"]);
  EXPECT_TRUE(devices["devices"][0]["last_seen_at"].is_string());

  std::ofstream(claude, std::ios::app) << claude_line("user", "And lint too.");
  std::vector<std::string> grown = expected;
  // Index 2 lies behind the two Claude Code turns and before the Codex one. The new line's offset
  // is the file's size less the length of that line.
  grown.insert(grown.begin() + 2, "claude_code/cc-1@" +
                                      std::to_string(std::filesystem::file_size(claude) -
                                                     claude_line("user", "And lint too.").size()) +
                                      " user: And lint too.");
  ASSERT_TRUE(eventually([&] { return stored() == grown && idle(); }, 30)) << agent_.log();
  EXPECT_EQ(agent_.report()->sessions_synced, 3) << "the grown session alone was sent";

  // A restart sends nothing again.
  agent_.stop(SIGTERM);
  const pid_t again = agent_.start();
  ASSERT_GT(again, 0);
  // The status file of the stopped run may still say idle, so the pid must be the new process's
  // before the report means anything.
  ASSERT_TRUE(eventually([&] { return idle() && agent_.report()->pid == again; }, 30));
  EXPECT_EQ(agent_.report()->sessions_synced, 0);
  EXPECT_EQ(stored(), grown);
}

TEST_F(AgentServeTest, KilledInTheMiddleOfALongSyncLosesAndDuplicatesNothing) {
  // Many sessions, one of them far larger than a single request may carry.
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    // The ids are padded to two digits so that their text order, s02 before s10, is the order of
    // this loop and the expected list matches the sorted rows.
    const std::string id = "s" + std::string(i < 10 ? "0" : "") + std::to_string(i);
    const auto file = home_ / ".claude/projects/-p" / (id + ".jsonl");
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file);
    uint64_t offset = 0;
    // The first session has 24 turns of a little over 100 KiB, about 2.4 MB in all, and the other
    // 29 have 3 each, which makes 24 + 87 = 111 expected turns.
    const int turns = i == 0 ? 24 : 3;
    for (int t = 0; t < turns; ++t) {
      const std::string text =
          i == 0 ? "Big turn " + std::to_string(t) + " " + std::string(100 * 1024, 'x')
                 : "Turn " + std::to_string(t) + " of " + id;
      const char* role = t % 2 ? "assistant" : "user";
      const std::string line = claude_line(role, text, id);
      out << line;
      expected.push_back("claude_code/" + id + "@" + std::to_string(offset) + " " + role + ": " +
                         text);
      // The line's length includes its newline, so the sum is the next line's exact place in the
      // file.
      offset += line.size();
    }
  }
  agent_.write_credentials(origin(), token_);
  ASSERT_GT(agent_.start(), 0);
  ASSERT_TRUE(eventually([&] { return !stored().empty(); }, 30)) << agent_.log();
  // SIGKILL leaves the agent no chance to save anything, so the next run has only what was already
  // on disk.
  agent_.stop(SIGKILL);
  const std::size_t at_kill = stored().size();
  ASSERT_GT(at_kill, 0u);
  // If everything had been stored by now, the kill would have interrupted nothing and the checks
  // below would prove nothing.
  ASSERT_LT(at_kill, expected.size()) << "the kill came after the whole sync";
  ASSERT_TRUE(eventually([&] { return agent_.start() > 0; }));
  // A turn stored twice would lift the count past 111, and this wait would then time out.
  ASSERT_TRUE(eventually([&] { return stored().size() == expected.size() && idle(); }, 60))
      << agent_.log();
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(sources(), json::array({{{"source", "claude_code"}, {"count", 30}}}));
}

TEST_F(AgentServeTest, AnOutageAndARevokedTokenQueueWorkUntilTheServerAndANewTokenAreBack) {
  const auto claude = home_ / ".claude/projects/-home-me-app/cc-1.jsonl";
  std::filesystem::create_directories(claude.parent_path());
  std::ofstream(claude) << claude_line("user", "Before the outage.");
  agent_.write_credentials(origin(), token_);
  ASSERT_GT(agent_.start(), 0);
  ASSERT_TRUE(eventually([&] { return stored().size() == 1 && idle(); }, 30)) << agent_.log();

  // The server goes away; what is written meanwhile waits in the file.
  server_->stop(SIGTERM);
  std::ofstream(claude, std::ios::app) << claude_line("user", "During the outage.");
  ASSERT_TRUE(eventually([&] {
    auto report = agent_.report();
    return report && report->state == "error" &&
           report->last_error.find("could not be reached") != std::string::npos;
  }));
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // The port must be the same because the credential file names it, and the data directory must be
  // the same for the user, token and rows to persist. The new server is built before the
  // assignment drops the old object, so the port is free only because of the earlier stop.
  server_ = std::make_unique<testing::ServerProcess>(
      data_.path(), std::vector<std::string>{"--port", std::to_string(port_)});
  ASSERT_TRUE(eventually([&] { return stored().size() == 2 && idle(); }, 40)) << agent_.log();

  // A revoked token is refused and the work stays queued; a replaced one is used at once.
  revokeAgentTokens();
  std::ofstream(claude, std::ios::app) << claude_line("user", "With a revoked token.");
  // Waits for this particular error, since a report with some other error would not show that the
  // token was refused.
  ASSERT_TRUE(eventually([&] {
    auto report = agent_.report();
    return report &&
           report->last_error.find("refused the agent's token (HTTP 401)") != std::string::npos;
  })) << agent_.log();
  EXPECT_EQ(stored().size(), 2u);
  // The agent is not restarted here, so it has to notice the replaced file by itself.
  agent_.write_credentials(origin(), newAgentToken());
  ASSERT_TRUE(eventually([&] { return stored().size() == 3 && idle(); }, 30)) << agent_.log();
  const std::vector<std::string> texts = stored();
  // All three turns belong to one session, so the rows are in the order they were written to the
  // file.
  EXPECT_NE(texts[1].find("During the outage."), std::string::npos);
  EXPECT_NE(texts[2].find("With a revoked token."), std::string::npos);
  EXPECT_EQ(agent_.log().find(token_), std::string::npos) << "never a token in the log";
}

}  // namespace
}  // namespace lumenary::watch
