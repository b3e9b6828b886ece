// Unit tests of the memory ingest core: idempotent storage keyed by the
// session's own id, updates when a known session grows, per-user ownership.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "base/ids.h"
#include "memory/digest.h"
#include "memory/export_parser.h"
#include "memory/ingest.h"
#include "memory/memory_api.h"
#include "memory/memory_hooks.h"
#include "memory/memory_service.h"
#include "server_process.h"
#include "storage/store.h"

namespace lumenary::server {
namespace {

using testing::TempDir;

// Builds a session whose messages carry no time of their own, so a test that cares about message
// times must add such a message itself.
MemorySession session(const std::string& id,
                      std::vector<std::pair<std::string, std::string>> turns) {
  MemorySession s;
  s.external_id = id;
  s.title = "Session " + id;
  s.created_at = 1000;
  for (auto& [role, text] : turns) s.messages.push_back(MemoryMessage{role, text, std::nullopt});
  return s;
}

class IngestTest : public ::testing::Test {
 protected:
  // Each test gets its own empty store with two users, so counts never carry over between tests.
  // dir_ is declared before store_, which means the store is destroyed before the directory it
  // lives in.
  void SetUp() override {
    ASSERT_TRUE(initCrypto());
    store_.emplace(dir_.path());
    alice_ = store_->findOrCreateUser("alice@example.com", 1).id;
    bob_ = store_->findOrCreateUser("bob@example.com", 1).id;
  }
  // Fixes the source to "claude"; a test that needs a second source has to call ingestSessions
  // directly.
  IngestCounts ingest(const std::string& user, const std::vector<MemorySession>& sessions) {
    return ingestSessions(store_->database(), user, "claude", sessions, 5000);
  }
  TempDir dir_;
  std::optional<Store> store_;
  std::string alice_, bob_;
};

// The four numbers follow the order inserted, updated, unchanged, skipped. Every session passed to
// ingest should land in exactly one of them, so they add up to the size of the input.
void expectCounts(const IngestCounts& c, int64_t inserted, int64_t updated, int64_t unchanged,
                  int64_t skipped) {
  EXPECT_EQ(c.inserted, inserted);
  EXPECT_EQ(c.updated, updated);
  EXPECT_EQ(c.unchanged, unchanged);
  EXPECT_EQ(c.skipped, skipped);
}

// The third import mixes all cases: "a" is as before, "b" has gained a message and "c" is new,
// which gives one unchanged, one updated and one inserted. The stored "b" is then read back to
// show that the old message is still there once and the new one follows it.
TEST_F(IngestTest, SameSessionsTwiceChangeNothingAndGrownSessionCountsAsUpdated) {
  std::vector<MemorySession> first = {session("a", {{"user", "hi"}, {"assistant", "hello"}}),
                                      session("b", {{"user", "Grüße 👋"}})};
  expectCounts(ingest(alice_, first), 2, 0, 0, 0);
  expectCounts(ingest(alice_, first), 0, 0, 2, 0);

  std::vector<MemorySession> grown = first;
  // This message has its own time, unlike those from session(), so the last check can tell that a
  // message time survives storage.
  grown[1].messages.push_back(MemoryMessage{"assistant", "Hallo!", 7000});
  grown.push_back(session("c", {{"user", "third"}}));
  expectCounts(ingest(alice_, grown), 1, 1, 1, 0);

  auto stored = store_->memorySessions(alice_);
  ASSERT_EQ(stored.size(), 3u);
  // The session is looked up by its id, so the test does not depend on the order in which
  // memorySessions returns them.
  auto found = std::find_if(stored.begin(), stored.end(),
                            [](const MemorySession& s) { return s.external_id == "b"; });
  ASSERT_NE(found, stored.end());
  const MemorySession& b = *found;
  ASSERT_EQ(b.messages.size(), 2u);
  EXPECT_EQ(b.messages[0].text, "Grüße 👋");
  EXPECT_EQ(b.messages[1].text, "Hallo!");
  EXPECT_EQ(b.messages[1].created_at, 7000);
}

// One session lacks an id and one lacks messages, so two are skipped, and the good one after them
// is still inserted.
TEST_F(IngestTest, SessionsWithoutIdOrMessagesAreSkippedAndCounted) {
  expectCounts(ingest(alice_, {session("", {{"user", "x"}}), session("empty", {}),
                               session("ok", {{"user", "x"}})}),
               1, 0, 0, 2);
}

// Both users import a session with the same id, source and text. Bob's counts as inserted, not
// unchanged, so the id is unique only within a user. Deleting Alice's row must then take her
// sessions and messages with it and leave Bob's alone.
TEST_F(IngestTest, SessionsBelongToTheirUserAndGoWithTheAccount) {
  ingest(alice_, {session("a", {{"user", "mine"}})});
  expectCounts(ingest(bob_, {session("a", {{"user", "mine"}})}), 1, 0, 0, 0);
  EXPECT_EQ(store_->memorySessions(alice_).size(), 1u);
  store_->database().exec("DELETE FROM users WHERE email = 'alice@example.com'");
  EXPECT_TRUE(store_->memorySessions(alice_).empty());
  Statement left = store_->database().prepare("SELECT COUNT(*) FROM memory_messages");
  ASSERT_TRUE(left.step());
  EXPECT_EQ(left.integer(0), 1);  // only Bob's message remains
}

// Before digestion: every stored session is counted, by source with the
// largest first, none digested yet, and only the user's own.
TEST_F(IngestTest, TheProfileCountsTheUsersSessionsBySourceBeforeDigestion) {
  using nlohmann::json;
  // The smaller source goes in first and also comes first in the alphabet, so "claude" heading the
  // expected list can come from neither insertion order nor name order.
  ingestSessions(store_->database(), alice_, "chatgpt", {session("g", {{"user", "hi"}})}, 5000);
  ingest(alice_, {session("a", {{"user", "one"}}), session("b", {{"user", "two"}})});
  ingest(bob_, {session("c", {{"user", "his"}})});
  // With nullptr where the later fixture passes its MemoryService, the profile has to be built
  // from the store alone.
  const json profile = json::parse(memoryProfile(*store_, nullptr, alice_).body)["profile"];
  EXPECT_EQ(profile, (json{{"ready", false},
                           {"stats",
                            {{"conversations", 3},
                             {"digested", 0},
                             {"entities", 0},
                             {"sources", json::array({{{"source", "claude"}, {"count", 2}},
                                                      {{"source", "chatgpt"}, {"count", 1}}})}}},
                           {"entities", json::array()}}));
}

// The throwing hook is added first, so the second one hears the user only if notify catches the
// exception and carries on. An exception that escaped notify would fail the test as well.
TEST(MemoryHooksTest, EveryHookHearsTheUserEvenWhenOneThrows) {
  MemoryHooks hooks;
  std::vector<std::string> heard;
  hooks.add([&](const std::string&) { throw std::runtime_error("boom"); });
  hooks.add([&](const std::string& user) { heard.push_back(user); });
  hooks.notify("user_1");
  EXPECT_EQ(heard, std::vector<std::string>{"user_1"});
}

// ---- export formats ------------------------------------------------------

using nlohmann::json;
namespace fs = std::filesystem;

// The macro has to come from the build and name the directory that holds the export fixtures.
const fs::path kFixtures = LUMENARY_MEMORY_FIXTURES;

// Collects the sessions that the reader hands over one by one. Conversations the reader cannot use
// do not reach the callback, so a test that wants their number must pass scan_out and look at
// unreadable.
std::vector<MemorySession> readAll(const fs::path& file, const std::string& source,
                                   ExportScan* scan_out = nullptr) {
  std::vector<MemorySession> sessions;
  ExportScan scan =
      readExportFile(file, source, [&](MemorySession&& s) { sessions.push_back(std::move(s)); });
  EXPECT_TRUE(scan.ok) << scan.error;
  if (scan_out) *scan_out = scan;
  return sessions;
}

using Turns = std::vector<std::pair<std::string, std::string>>;
// Drops the message times so that a conversation can be compared as plain pairs of role and text;
// times are checked separately where they matter.
Turns turnsOf(const MemorySession& session) {
  Turns turns;
  for (const MemoryMessage& m : session.messages) turns.emplace_back(m.role, m.text);
  return turns;
}

// Of five elements one is unreadable and four become sessions. The last of these has no visible
// text yet is still delivered, with an empty message list; leaving it out is up to the ingest
// step, which counts it as skipped.
TEST(ExportParser, ChatgptFollowsTheCurrentBranchAndKeepsOnlyVisibleText) {
  ExportScan scan;
  auto sessions = readAll(kFixtures / "chatgpt_conversations.json", "chatgpt", &scan);
  EXPECT_EQ(scan.total, 5);
  EXPECT_EQ(scan.unreadable, 1);  // the element without a mapping
  ASSERT_EQ(sessions.size(), 4u);

  EXPECT_EQ(sessions[0].external_id, "6632a1b0-0000-4000-8000-000000000001");
  EXPECT_EQ(sessions[0].title, "Planning the Atlas launch");
  // This is 2024-05-01 08:00:00.250 UTC in milliseconds, so the fraction of a second must not be
  // lost.
  EXPECT_EQ(sessions[0].created_at, 1714550400250);
  EXPECT_EQ(turnsOf(sessions[0]),
            (Turns{{"user", "Help me plan the Atlas launch. We bill through Stripe."},
                   {"assistant", "Start with a Stripe test account, then a private Atlas beta."},
                   {"user", "Never create barrel files in Atlas."}}));
  EXPECT_EQ(sessions[0].messages[0].created_at, 1714550400250);

  EXPECT_EQ(sessions[1].title, "Übersetzung für Zürich");
  EXPECT_EQ(
      turnsOf(sessions[1]),
      (Turns{{"user", "Kannst du das übersetzen? «Grüße aus Zürich» 🌍"},
             {"assistant", "“Greetings from Zürich” — for the Atlas newsletter via Stripe?"}}));

  // Without current_node the newest child wins at each fork.
  EXPECT_EQ(turnsOf(sessions[2]),
            (Turns{{"user", "Which branch wins?"}, {"assistant", "The newest one."}}));
  EXPECT_TRUE(sessions[3].messages.empty());
}

// All three elements are readable, although the last one gives a session without messages. In the
// first conversation the assistant's text is expected as a single message with a blank line
// between its two paragraphs.
TEST(ExportParser, ClaudeJoinsTextBlocksAndFallsBackToPlainText) {
  ExportScan scan;
  auto sessions = readAll(kFixtures / "claude_conversations.json", "claude", &scan);
  EXPECT_EQ(scan.total, 3);
  EXPECT_EQ(scan.unreadable, 0);
  ASSERT_EQ(sessions.size(), 3u);
  EXPECT_EQ(sessions[0].external_id, "2b1c7f3e-0000-4000-8000-0000000000a1");
  EXPECT_EQ(sessions[0].created_at, 1714727700123);
  EXPECT_EQ(turnsOf(sessions[0]),
            (Turns{{"user", "Refactor the Atlas API client. Never create barrel files."},
                   {"assistant",
                    "Here is the plan for the TypeScript client.\n\nEach module exports itself "
                    "directly."}}));
  EXPECT_EQ(sessions[1].title, "日本語のメモ");
  EXPECT_EQ(turnsOf(sessions[1]), (Turns{{"user", "東京のTypeScript勉強会について教えて"},
                                         {"assistant", "もちろんです。Atlas team notes follow."}}));
  EXPECT_EQ(sessions[1].created_at, 1714809600000);  // 10:00 at +02:00 is 08:00Z
  EXPECT_TRUE(sessions[2].messages.empty());
}

// An empty ms means that the text must be refused, which differs from 0, the valid result for the
// start of 1970.
struct TimeCase {
  std::string text;
  std::optional<int64_t> ms;
};
class IsoTimeTest : public ::testing::TestWithParam<TimeCase> {};
TEST_P(IsoTimeTest, Parses) { EXPECT_EQ(parseIsoTimestamp(GetParam().text), GetParam().ms); }
// Fractions are cut to milliseconds: .5 gives 500 and .123456 gives 123. An offset is subtracted,
// so 14:00 at +02:00 equals 12:00Z, and a time without a zone is read as UTC. Month 13 and text
// left over after the Z make the whole value invalid.
INSTANTIATE_TEST_SUITE_P(Cases, IsoTimeTest,
                         ::testing::Values(TimeCase{"1970-01-01T00:00:00Z", 0},
                                           TimeCase{"2024-02-29T12:00:00.5Z", 1709208000500},
                                           TimeCase{"2024-02-29T12:00:00.123456Z", 1709208000123},
                                           TimeCase{"2024-02-29T14:00:00+02:00", 1709208000000},
                                           TimeCase{"2024-02-29 12:00:00", 1709208000000},
                                           TimeCase{"2024-13-01T00:00:00Z", std::nullopt},
                                           TimeCase{"yesterday", std::nullopt},
                                           TimeCase{"", std::nullopt},
                                           TimeCase{"2024-02-29T12:00:00Zjunk", std::nullopt}));

struct NameCase {
  std::string text;
  std::vector<std::string> names;
};
class NamedThingsTest : public ::testing::TestWithParam<NameCase> {};
TEST_P(NamedThingsTest, Finds) { EXPECT_EQ(namedThings(GetParam().text), GetParam().names); }
// Order counts, because whole vectors are compared. A capital at the start of a sentence proves
// nothing, so the first "Atlas" in the second case is passed over and "Maria" comes before the
// later one; the full stop 。 starts a sentence too. Capitals alone, as in "API" or "DOWN", are no
// name, while "GPT4" with its digit is. Neighbouring capitalised words form one name, a comma
// separates names, and the dot stays inside "Node.js" but not at the end of a sentence.
INSTANTIATE_TEST_SUITE_P(
    Cases, NamedThingsTest,
    ::testing::Values(
        NameCase{"we moved from MySQL to PostgreSQL with Node.js and Visual Studio Code.",
                 {"MySQL", "PostgreSQL", "Node.js", "Visual Studio Code"}},
        NameCase{"Atlas ships today. Then ask Maria about Atlas.", {"Maria", "Atlas"}},
        NameCase{"The API is DOWN, I think. What now?", {}},
        NameCase{"deploy to iOS and GPT4 via Zürich", {"iOS", "GPT4", "Zürich"}},
        NameCase{"greetings from «Zürich» and “Berlin”", {"Zürich", "Berlin"}},
        NameCase{"東京のTypeScript勉強会。Atlas starts", {"TypeScript"}},
        NameCase{"ask Maria, Stripe and Linear App", {"Maria", "Stripe", "Linear App"}}));

// ---- the upload pipeline on the memory worker ------------------------------

class MemoryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(initCrypto());
    store_.emplace(dir_.path());
    user_ = store_->findOrCreateUser("me@example.com", 1).id;
    // The service works on the same directory as store_, which is how the tests can see through
    // store_ what an upload has written. The lambda returns one fixed number, so results do not
    // vary with the time of the run.
    service_.emplace(dir_.path(), [] { return int64_t{1714900000000}; });
    service_->hooks().add([this](const std::string& user) {
      // Hooks may run on the service's worker, so heard_ is touched only under the mutex, here and
      // in the tests.
      std::lock_guard<std::mutex> lock(mutex_);
      heard_.push_back(user);
    });
  }

  // Copies `text` to an upload path and runs the upload to its answer.
  Response upload(const std::string& source, const std::string& text) {
    fs::path file = service_->newUploadPath();
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the service opens it.
    std::ofstream(file, std::ios::binary) << text;
    std::promise<Response> answer;
    service_->ingestUpload(user_, source, file, [&](Response r) { answer.set_value(r); });
    // Blocks until the callback has delivered the answer. The callback refers to the local
    // promise, so this function must not return earlier.
    Response response = answer.get_future().get();
    EXPECT_FALSE(fs::exists(file)) << "the upload body is removed";
    return response;
  }
  static std::string fixture(const std::string& name) {
    std::ifstream in(kFixtures / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  json profile() { return json::parse(memoryProfile(*store_, &*service_, user_).body)["profile"]; }
  // Counts the messages of all users, which is enough here because the fixture has only one.
  int64_t storedMessages() {
    Statement s = store_->database().prepare("SELECT COUNT(*) FROM memory_messages");
    EXPECT_TRUE(s.step());
    return s.integer(0);
  }

  TempDir dir_;
  std::optional<Store> store_;
  std::string user_;
  std::optional<MemoryService> service_;
  std::mutex mutex_;
  std::vector<std::string> heard_;
};

TEST_F(MemoryServiceTest, ImportTwiceThenGrownExportAndDigestion) {
  Response first = upload("chatgpt", fixture("chatgpt_conversations.json"));
  ASSERT_EQ(first.status, 200) << first.body;
  // The five elements split into three stored conversations and two skipped ones: the element
  // without a mapping and the session without messages.
  EXPECT_EQ(json::parse(first.body), (json{{"source", "chatgpt"},
                                           {"inserted", 3},
                                           {"updated", 0},
                                           {"unchanged", 0},
                                           {"skipped", 2}}));
  // The three conversations hold 3 + 2 + 2 messages.
  EXPECT_EQ(storedMessages(), 7);

  Response again = upload("chatgpt", fixture("chatgpt_conversations.json"));
  EXPECT_EQ(json::parse(again.body)["unchanged"], 3);
  EXPECT_EQ(json::parse(again.body)["inserted"], 0);

  json grown = json::parse(fixture("chatgpt_conversations.json"));
  // Appends a reply below n2. The link has to be made in both directions, and current_node has to
  // move to n3, because the parser reads the branch that current_node selects.
  grown[1]["mapping"]["n3"] =
      json{{"id", "n3"},
           {"message",
            {{"author", {{"role", "user"}}},
             {"content", {{"content_type", "text"}, {"parts", {"Danke!"}}}}}},
           {"parent", "n2"},
           {"children", json::array()}};
  grown[1]["mapping"]["n2"]["children"] = {"n3"};
  grown[1]["current_node"] = "n3";
  Response updated = upload("chatgpt", grown.dump());
  EXPECT_EQ(json::parse(updated.body), (json{{"source", "chatgpt"},
                                             {"inserted", 0},
                                             {"updated", 1},
                                             {"unchanged", 2},
                                             {"skipped", 2}}));
  // One message more than the 7 before, so updating a conversation does not store its old messages
  // twice.
  EXPECT_EQ(storedMessages(), 8);

  // Digestion can still be running after an upload has been answered. Without this wait the
  // profile could be read before all three conversations are digested.
  service_->drain();
  json p = profile();
  EXPECT_EQ(p["ready"], true);
  EXPECT_EQ(p["stats"]["conversations"], 3);
  EXPECT_EQ(p["stats"]["digested"], 3);
  EXPECT_EQ(p["stats"]["sources"], (json::array({{{"source", "chatgpt"}, {"count", 3}}})));
  // Atlas and Stripe are named in the first two conversations.
  EXPECT_EQ(p["entities"],
            (json::array({{{"name", "Atlas"}, {"description", "Mentioned in 2 conversations"}},
                          {{"name", "Stripe"}, {"description", "Mentioned in 2 conversations"}}})));
  EXPECT_EQ(p["stats"]["entities"], 2);
  std::lock_guard<std::mutex> lock(mutex_);
  EXPECT_EQ(heard_, (std::vector<std::string>{user_, user_}));  // the unchanged import is silent
}

// A user without any import gets a profile that is not ready and counts zero, not an error. The
// export then gives two conversations of two messages each, while the one without messages is
// skipped.
TEST_F(MemoryServiceTest, ClaudeExportCountsAndProfileBeforeAnyImport) {
  json empty = profile();
  EXPECT_EQ(empty["ready"], false);
  EXPECT_EQ(empty["stats"]["conversations"], 0);
  Response response = upload("claude", fixture("claude_conversations.json"));
  EXPECT_EQ(json::parse(response.body), (json{{"source", "claude"},
                                              {"inserted", 2},
                                              {"updated", 0},
                                              {"unchanged", 0},
                                              {"skipped", 1}}));
  EXPECT_EQ(storedMessages(), 4);
}

// A body that starts with @ stands for a fixture and is replaced in the test. The name becomes
// part of the test's name, so googletest accepts only letters, digits and underscores in it, and
// it must be unique.
struct BadUpload {
  std::string name;
  std::string source;
  std::string body;
  std::string error_part;
};
// MemoryServiceTest already derives from ::testing::Test, so the parameter comes from
// WithParamInterface; TestWithParam would bring in a second Test base.
class MemoryServiceRefusal : public MemoryServiceTest,
                             public ::testing::WithParamInterface<BadUpload> {};
TEST_P(MemoryServiceRefusal, AnswersBadRequestAndStoresNothing) {
  std::string body = GetParam().body;
  if (body == "@claude") body = fixture("claude_conversations.json");
  if (body == "@truncated") {
    body = fixture("chatgpt_conversations.json");
    // Cutting the tail leaves a list that begins well and breaks only near its end. The zero
    // counts below therefore also show that conversations ahead of the break are not kept.
    body.resize(body.size() - 40);
  }
  Response response = upload(GetParam().source, body);
  EXPECT_EQ(response.status, 400);
  const std::string error = json::parse(response.body)["error"];
  EXPECT_NE(error.find(GetParam().error_part), std::string::npos) << error;
  EXPECT_EQ(storedMessages(), 0);
  EXPECT_EQ(profile()["stats"]["conversations"], 0);
}
// The cases run from text that is no JSON, through JSON of the wrong shape and a list that breaks
// off, to a well-formed list from the other source. In the last case the 3 in the message is the
// number of elements in the Claude fixture.
INSTANTIATE_TEST_SUITE_P(
    Cases, MemoryServiceRefusal,
    ::testing::Values(
        BadUpload{"Empty", "chatgpt", "", "empty or is not JSON"},
        BadUpload{"NotJson", "claude", "hello", "empty or is not JSON"},
        BadUpload{"Object", "chatgpt", R"({"conversations": []})", "not a list of conversations"},
        BadUpload{"Truncated", "chatgpt", "@truncated", "malformed near byte"},
        BadUpload{"WrongSource", "chatgpt", "@claude",
                  "None of the 3 conversations in this file could be read as a ChatGPT export"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace lumenary::server
