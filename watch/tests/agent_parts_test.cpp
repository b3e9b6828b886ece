// The agent's pieces on their own: the credential file, the health rule of
// its report, the reading of both session formats (malformed lines included)
// and the ledger's incremental reads.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>

#include "agent_config.h"
#include "agent_status.h"
#include "session_ledger.h"
#include "session_parse.h"

namespace lumenary::watch {
namespace {

// Exercises the agent's building blocks inside the test process, with no agent running: credential
// parsing and rereading, the health rule and text of the report, session parsing, the ledger's
// offsets and the splitting of a session into uploads. Byte offsets link the later tests: a turn
// carries the offset of its line, the ledger stores where reading stopped, and an upload part
// names the offset where the next one goes on. Tests that touch the disk work in a directory of
// their own and remove it at the end.
TEST(CredentialsTest, ReadsTokenAndOriginFromTheEnvFile) {
  // The rows fix these rules: of two assignments the last wins, so old gives way to new; CRLF
  // endings and leading blanks are dropped; a name must match whole and in case; quotes around a
  // value go; the last line needs no newline; lines without an equals sign are ignored.
  struct Case {
    const char* text;
    const char* token;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"LUMENARY_TOKEN=abc\n", "abc", ""},
      {"A=1\r\n  LUMENARY_TOKEN=old\r\nLUMENARY_TOKEN=new\r\n", "new", ""},
      {"LUMENARY_TOKENX=no\nlumenary_token=no\n", "", ""},
      {"LUMENARY_MEMORY_URL=\"http://127.0.0.1:9\"\nLUMENARY_TOKEN=t", "t", "http://127.0.0.1:9"},
      {"garbage without equals\nLUMENARY_TOKEN=\n", "", ""},
  };
  for (const Case& c : cases) {
    const Credentials parsed = parse_credentials(c.text);
    EXPECT_EQ(parsed.token, c.token) << c.text;
    EXPECT_EQ(parsed.memory_url, c.url) << c.text;
  }
}

TEST(CredentialsTest, RereadsTheFileOnlyWhenItChanges) {
  // mkdtemp writes the final name over the XXXXXX in this buffer, so it needs a mutable string and
  // not a literal.
  std::string pattern = (std::filesystem::temp_directory_path() / "lumenary-cred-XXXXXX").string();
  const std::filesystem::path dir = mkdtemp(pattern.data());
  CredentialFile file(dir / ".env");
  EXPECT_TRUE(file.refresh());  // first read: no file, no token
  EXPECT_EQ(file.credentials().token, "");
  // The file is still absent, and an unchanged absence is no change, although the very first
  // refresh() above answered true.
  EXPECT_FALSE(file.refresh());
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before refresh() reads it.
  std::ofstream(dir / ".env") << "LUMENARY_TOKEN=first\n";
  EXPECT_TRUE(file.refresh());
  EXPECT_EQ(file.credentials().token, "first");
  // Replaced by rename, as the shell's writer may do: a new inode.
  std::ofstream(dir / ".env.new") << "LUMENARY_TOKEN=second\n";
  std::filesystem::rename(dir / ".env.new", dir / ".env");
  EXPECT_TRUE(file.refresh());
  EXPECT_EQ(file.credentials().token, "second");
  std::filesystem::remove_all(dir);
}

TEST(AgentReportTest, HealthyOnlyAfterASuccessfulContactOrWithinTheFirstMinute) {
  // The age is in seconds since the start. The rows at 59 and 60 pin the edge: a failed contact is
  // forgiven at 59, while at 60 having had no contact is no longer enough. A successful contact
  // keeps the report healthy at 600.
  struct Case {
    std::int64_t age;
    std::optional<bool> contact;
    bool healthy;
  } cases[] = {
      {5, std::nullopt, true},   {5, false, true},    {59, false, true},
      {60, std::nullopt, false}, {600, false, false}, {600, true, true},
  };
  for (const Case& c : cases) {
    AgentReport report;
    report.started_at = 1000;
    report.last_contact_ok = c.contact;
    // The current time is an argument, so no row has to wait: an age of 60 is simply 1060 against
    // a start of 1000.
    EXPECT_EQ(report_healthy(report, 1000 + c.age), c.healthy) << c.age;
  }
  AgentReport report;
  report.state = "error";
  report.last_error = "The service refused the agent's token (HTTP 401)";
  // With the last sync at 0 the expected line below holds the state and the error and no time.
  report.last_sync_at = 0;
  const auto round_trip = parse_report(report_json(report));
  ASSERT_TRUE(round_trip);
  EXPECT_EQ(report_line(*round_trip),
            "sync: error: The service refused the agent's token (HTTP 401)\n");
  // Text that is not JSON must give an empty result; an exception here would fail the test.
  EXPECT_FALSE(parse_report("not json"));
}

// One session text and what parsing it must yield. The skipped count is not the number of lines
// without a turn: in claude_malformed_and_meta five lines give none, among them the blank one and
// the unfinished last one, yet the count is 2. In the first fixture the summary and the tool
// result line add nothing to it.
struct ParseCase {
  const char* name;
  SessionFormat format;
  std::string text;
  std::string session_id;
  std::vector<std::pair<std::string, std::string>> turns;  // role, text
  std::int64_t skipped;
};

class SessionParseTest : public ::testing::TestWithParam<ParseCase> {};

TEST_P(SessionParseTest, KeepsOnlyTextTurns) {
  const ParseCase& c = GetParam();
  const ParsedChunk chunk = parse_session_lines(c.format, c.text, 0);
  EXPECT_EQ(chunk.session_id, c.session_id);
  // Turns are reduced to role and text because the fixtures state no offsets or timestamps.
  // Comparing whole vectors checks number and order as well.
  std::vector<std::pair<std::string, std::string>> turns;
  for (const Turn& turn : chunk.turns) turns.emplace_back(turn.role, turn.text);
  EXPECT_EQ(turns, c.turns);
  EXPECT_EQ(chunk.skipped_lines, c.skipped);
}

// Each JSON line is a raw string followed by an ordinary newline literal, since a backslash and n
// inside the raw string would stay two characters. The lambda turns the fixture's name into the
// test's name, so names must be unique and use only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, SessionParseTest,
    ::testing::Values(
        ParseCase{
            "claude_text_and_blocks",
            SessionFormat::kClaudeCode,
            R"({"type":"summary","summary":"x","leafUuid":"u"})"
            "\n"
            R"({"type":"user","sessionId":"s1","timestamp":"2026-01-01T00:00:00Z","message":{"role":"user","content":"Use tabs."}})"
            "\n"
            R"({"type":"assistant","sessionId":"s1","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"OK."},{"type":"tool_use","id":"t","name":"Bash","input":{"command":"cat /etc/passwd"}}]}})"
            "\n"
            R"({"type":"user","sessionId":"s1","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t","content":"root:x:0:0"}]}})"
            "\n",
            "s1",
            {{"user", "Use tabs."}, {"assistant", "OK."}},
            0},
        ParseCase{
            "claude_malformed_and_meta",
            SessionFormat::kClaudeCode,
            "{not json\n[1,2]\n\n"
            R"({"type":"user","isMeta":true,"sessionId":"s2","message":{"role":"user","content":"<command-name>"}})"
            "\n"
            R"({"type":"user","sessionId":"s2","message":{"role":"user","content":"Keep it short."}})"
            "\n"
            R"({"type":"user","sessionId":"s2","message":{"role":"user","content":"unfinished)",
            "s2",
            {{"user", "Keep it short."}},
            2},
        ParseCase{
            "codex_rollout",
            SessionFormat::kCodex,
            R"({"timestamp":"2026-01-01T00:00:00Z","type":"session_meta","payload":{"id":"c1","cwd":"/secret"}})"
            "\n"
            R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>cwd</environment_context>"}]}})"
            "\n"
            R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"No semicolons."}]}})"
            "\n"
            R"({"timestamp":"t","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{}"}})"
            "\n"
            R"({"timestamp":"t","type":"event_msg","payload":{"type":"token_count"}})"
            "\n"
            R"({"timestamp":"t","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Done."}]}})"
            "\n"
            "\x01\x02 binary\n",
            "c1",
            {{"user", "No semicolons."}, {"assistant", "Done."}},
            1},
        ParseCase{
            "codex_older_layout",
            SessionFormat::kCodex,
            R"({"id":"c2","timestamp":"2025-05-01T00:00:00Z","instructions":null})"
            "\n"
            R"({"record_type":"state"})"
            "\n"
            R"({"type":"message","role":"user","content":[{"type":"input_text","text":"Hi"}]})"
            "\n",
            "c2",
            {{"user", "Hi"}},
            0}),
    [](const auto& info) { return std::string(info.param.name); });

// Follows one file through a first read, an append and a truncation. The test plays the uploader's
// part: it records next_offset with set() after a read, and that record decides what is pending
// next.
TEST(SessionLedgerTest, ReadsOnlyWhatIsNewAndRestartsARewrittenFile) {
  std::string pattern =
      (std::filesystem::temp_directory_path() / "lumenary-ledger-XXXXXX").string();
  const std::filesystem::path home = mkdtemp(pattern.data());
  const auto project = home / ".claude/projects/-tmp-p";
  std::filesystem::create_directories(project);
  const auto path = project / "abc.jsonl";
  const std::string line1 =
      R"({"type":"user","sessionId":"abc","message":{"role":"user","content":"one"}})"
      "\n";
  const std::string line2 =
      R"({"type":"assistant","sessionId":"abc","message":{"role":"assistant","content":"two"}})"
      "\n";
  std::ofstream(path) << line1;
  const auto files = discover_session_files(home);
  ASSERT_EQ(files.size(), 1u);

  // Nothing here creates the state directory, so the save() below can succeed only if the ledger
  // makes it.
  SessionLedger ledger(home / "state/offsets.json");
  auto first = pending_session(files[0], ledger);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->update);
  ASSERT_EQ(first->turns.size(), 1u);
  ledger.set(path, {first->next_offset, first->session_id});
  // A false result means success, as save() returns an error when there is one.
  ASSERT_FALSE(ledger.save());
  EXPECT_FALSE(pending_session(files[0], ledger)) << "nothing new, nothing pending";

  std::ofstream(path, std::ios::app) << line2;
  // A second ledger on the same file stands for a restarted agent. Had the offset not reached the
  // disk, both lines would be pending and the turn count would be 2.
  SessionLedger reloaded(home / "state/offsets.json");
  reloaded.load();
  auto grown = pending_session(files[0], reloaded);
  ASSERT_TRUE(grown);
  EXPECT_TRUE(grown->update);
  EXPECT_EQ(grown->session_id, "abc");
  ASSERT_EQ(grown->turns.size(), 1u);
  EXPECT_EQ(grown->turns[0].text, "two");
  // The offset counts from the start of the file, not of the newly read piece, so the second line
  // has the same offset however the file was read.
  EXPECT_EQ(grown->turns[0].offset, line1.size());

  std::ofstream(path, std::ios::trunc) << line2.substr(0, 20);  // rewritten, shorter
  // The recorded offset is the length of both lines, far past the 20 bytes now in the file. Those
  // bytes hold no newline, so there is no complete line to send.
  reloaded.set(path, {grown->next_offset, "abc"});
  EXPECT_FALSE(pending_session(files[0], reloaded)) << "an unfinished line waits";
  std::filesystem::remove_all(home);
}

// The service takes requests of up to 1 MB: a long session goes out in parts,
// the ledger advancing to the first line of the next part after each.
TEST(UploadPartsTest, SplitsALongSessionAtTurnLinesAndCutsOversizedTurns) {
  PendingSession pending;
  pending.update = false;
  pending.restart = true;
  pending.next_offset = 9000;
  const std::string accent = "\xc3\xa9";  // é: two bytes that must stay together
  // The five small turns have line offsets 0, 1000, 2000, 3000 and 4000, which makes the
  // next_offset values below easy to trace.
  for (std::uint64_t i = 0; i < 5; ++i) {
    pending.turns.push_back({"user", std::string(300, 'a'), "", i * 1000});
  }
  // A turn far over the limit, with a two-byte character across the cut.
  std::string huge(kMaxTurnTextBytes - 1, 'b');
  huge += "\xc3\xa9" + std::string(1000, 'c');
  pending.turns.push_back({"assistant", huge, "", 5000});

  const std::vector<UploadPart> parts = upload_parts(pending, 1000);
  // Three texts of 300 bytes make 900, under the budget of 1000, yet a part holds two, so a turn
  // counts for more than its text. The small turns go out as 2, 2 and 1, and the huge one fills
  // the fourth part alone.
  ASSERT_EQ(parts.size(), 4u);
  // Each part fits the budget unless one turn alone exceeds it.
  EXPECT_EQ(parts[0].turns.size(), 2u);
  EXPECT_EQ(parts[1].turns.size(), 2u);
  EXPECT_EQ(parts[2].turns.size(), 1u);
  ASSERT_EQ(parts[3].turns.size(), 1u);
  EXPECT_TRUE(parts[0].replace) << "the first part carries the session's marks";
  EXPECT_FALSE(parts[0].update);
  // Only the first part may start the session over; the later ones must add to what it began.
  for (std::size_t i = 1; i < parts.size(); ++i) {
    EXPECT_TRUE(parts[i].update);
    EXPECT_FALSE(parts[i].replace);
  }
  // The third turn opens the second part, so the first part ends at 2000. The last part has no
  // successor and takes the session's own 9000.
  EXPECT_EQ(parts[0].next_offset, 2000u);
  EXPECT_EQ(parts[1].next_offset, 4000u);
  EXPECT_EQ(parts[2].next_offset, 5000u);
  EXPECT_EQ(parts[3].next_offset, 9000u);
  // The cut falls inside the two-byte character, so both its bytes go and the text ends one byte
  // short of the limit.
  EXPECT_EQ(parts[3].turns[0].text, std::string(kMaxTurnTextBytes - 1, 'b'));

  // A short session is one part with the session's own marks.
  pending.turns.resize(1);
  pending.restart = false;
  pending.update = true;
  const auto single = upload_parts(pending, 1000);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_TRUE(single[0].update);
  // The turn's line is at 0, but the part ends where reading ended, so trailing lines that gave no
  // turn are not read again.
  EXPECT_EQ(single[0].next_offset, 9000u);
}

}  // namespace
}  // namespace lumenary::watch
