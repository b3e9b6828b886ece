// The ingest agent's operations: the merge of synced turns keyed by session
// id and line offset (unit), the request checks, and the three routes over
// HTTP on a real server with an API token.
#include <gtest/gtest.h>

#include <optional>

#include "api_fixture.h"
#include "base/ids.h"
#include "memory/agent_ingest.h"
#include "storage/store.h"

namespace lumenary::server {
namespace {

using nlohmann::json;
using testing::TempDir;

// The offset comes before the time here so that the time can be left out, which gives an undated
// turn. AgentTurn holds the two the other way round, so they swap places in the initializer.
AgentTurn turn(const std::string& role, const std::string& text, int64_t offset,
               std::optional<int64_t> at = std::nullopt) {
  return AgentTurn{role, text, at, offset};
}

// Wraps the turns in a batch of one session, so each count a store returns for it is 0 or 1. With
// update the turns are added to what is stored; with replace they take its place.
AgentBatch batch(const std::string& source, const std::string& id, std::vector<AgentTurn> turns,
                 bool update = false, bool replace = false) {
  // The initializer goes by position: update comes before replace, both here and in the parameter
  // list. Two adjacent bools swap without a compile error, so keep the orders in step.
  return AgentBatch{source, "inst", {AgentSession{id, update, replace, std::move(turns)}}};
}

// Works on a Store opened in this process, with no server or HTTP between, so a wrong count points
// at the merge itself.
class AgentIngestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes gtest skip the test body, so no test goes on to a store
    // opened after a failed crypto setup.
    ASSERT_TRUE(initCrypto());
    store_.emplace(dir_.path());
    ann_ = store_->findOrCreateUser("ann@example.com", 1).id;
    bob_ = store_->findOrCreateUser("bob@example.com", 1).id;
  }
  // Passes the same fixed last argument on each call, so two stores of one batch differ only in
  // what the database already holds. That is what lets a test tell a repeat from a change.
  IngestCounts store(const std::string& user, const AgentBatch& sent) {
    return storeAgentSessions(store_->database(), user, sent, 5000);
  }
  // "role:text@offset" of every stored turn of the user's session, in order.
  std::vector<std::string> turns(const std::string& user, const std::string& source,
                                 const std::string& id) {
    // A session is found by user, source and external id together; the id alone would mix the
    // sessions of different users or sources. Sorting by position gives the conversation's order
    // and does not assume that offsets rise.
    Statement s = store_->database().prepare(
        "SELECT m.role, m.text, m.source_offset FROM memory_messages m JOIN memory_sessions s ON "
        "s.id = m.session_id WHERE s.user_id = ? AND s.source = ? AND s.external_id = ? "
        "ORDER BY m.position");
    // Parameters are numbered from 1 in the order of the question marks, while the columns read
    // below are numbered from 0.
    s.bind(1, user).bind(2, source).bind(3, id);
    std::vector<std::string> out;
    // A session that does not exist gives no row, so the result is then an empty list and not an
    // error.
    while (s.step()) {
      out.push_back(s.text(0) + ":" + s.text(1) + "@" + std::to_string(s.integer(2)));
    }
    return out;
  }
  // Declared before store_ because members are destroyed in reverse order: the store has to close
  // before its directory goes away.
  TempDir dir_;
  std::optional<Store> store_;
  std::string ann_, bob_;
};

// The counts are of sessions, not turns. A failed check is reported at these lines and not at the
// caller's, so look at the expected values to find the step that failed.
void expectCounts(const IngestCounts& c, int64_t inserted, int64_t updated, int64_t unchanged) {
  EXPECT_EQ(c.inserted, inserted);
  EXPECT_EQ(c.updated, updated);
  EXPECT_EQ(c.unchanged, unchanged);
}

// The steps build on each other: each one starts from the rows the step before it left, so moving
// or removing one changes the counts expected later.
TEST_F(AgentIngestTest, TurnsAreKeyedBySessionAndOffsetSoRepeatsAndUpdatesNeverDuplicate) {
  const AgentBatch first = batch("claude_code", "cc-1",
                                 {turn("user", "Always run the tests first.", 0, 1000),
                                  turn("assistant", "Will do.", 180, 2000)});
  // Two turns arrive but they belong to one new session, so inserted is 1 and not 2.
  expectCounts(store(ann_, first), 1, 0, 0);
  expectCounts(store(ann_, first), 0, 0, 1);  // the answer was lost: sent again

  // An update carries only the new turns; sent twice, it adds them once.
  const AgentBatch update =
      batch("claude_code", "cc-1", {turn("user", "And lint too.", 260, 3000)}, true);
  // The session is known and offset 260 is not, so the turn is appended and the session counts as
  // updated.
  expectCounts(store(ann_, update), 0, 1, 0);
  // Offset 260 is stored by now, so nothing is added and the session counts as unchanged, although
  // the batch is still flagged as an update.
  expectCounts(store(ann_, update), 0, 0, 1);
  // A resend that overlaps what is stored (killed before saving its offset).
  const AgentBatch overlap =
      batch("claude_code", "cc-1",
            {turn("assistant", "Will do.", 180, 2000), turn("user", "And lint too.", 260, 3000),
             turn("assistant", "Linted.", 320, 4000)},
            true);
  // Offsets 180 and 260 are already stored and only 320 is new. One new turn among repeats is
  // enough to count the session as updated.
  expectCounts(store(ann_, overlap), 0, 1, 0);
  // Comparing the whole list shows both that no turn is doubled and that the appended ones come
  // after the first two, in order.
  EXPECT_EQ(
      turns(ann_, "claude_code", "cc-1"),
      (std::vector<std::string>{"user:Always run the tests first.@0", "assistant:Will do.@180",
                                "user:And lint too.@260", "assistant:Linted.@320"}));
  auto sessions = store_->memorySessions(ann_);
  ASSERT_EQ(sessions.size(), 1u);
  // The title matches the text of the first user turn, and the later updates have not changed it.
  EXPECT_EQ(sessions[0].title, "Always run the tests first.");
  // The session's times come from its turns: 1000 is the time of the first and 4000 of the last.
  // The 5000 that store() passes does not appear in either.
  EXPECT_EQ(sessions[0].created_at, 1000);
  EXPECT_EQ(sessions[0].updated_at, 4000);

  // A rewritten file replaces the stored turns, even where offsets overlap.
  const AgentBatch rewritten =
      batch("claude_code", "cc-1", {turn("user", "Start over.", 0)}, false, true);
  // Offset 0 is already stored with other text, so a merge by offset alone would take this turn
  // for a repeat. The replace flag is what makes the new text win and drops the other turns.
  expectCounts(store(ann_, rewritten), 0, 1, 0);
  // Sending the same replacement again finds the stored turns equal to it, so even a replace can
  // count as unchanged.
  expectCounts(store(ann_, rewritten), 0, 0, 1);
  EXPECT_EQ(turns(ann_, "claude_code", "cc-1"), std::vector<std::string>{"user:Start over.@0"});

  // The same id under another source or another user is another session.
  expectCounts(store(ann_, batch("codex", "cc-1", {turn("user", "Codex.", 0)})), 1, 0, 0);
  expectCounts(store(bob_, first), 1, 0, 0);
  // The same source and id now exist for both users. Bob has the two turns of the first batch
  // while Ann keeps her single rewritten one, so neither store reached into the other's session.
  EXPECT_EQ(turns(bob_, "claude_code", "cc-1").size(), 2u);
  EXPECT_EQ(turns(ann_, "claude_code", "cc-1").size(), 1u);
}

// Apart from the two raw texts at the top of the table, each case is a valid body with one thing
// changed, so the expected error can only come from that change.
TEST(AgentBatchParseTest, RefusesBodiesItCannotTakeWithTheReason) {
  const json good_turn = {{"role", "user"}, {"text", "hi"}, {"offset", 0}};
  // Builds a valid body and applies the change to it, giving the text that the parser receives.
  auto body = [&](json change) {
    json value = {{"source", "codex"},
                  {"device", "inst"},
                  {"sessions", json::array({{{"id", "s"}, {"turns", json::array({good_turn})}}})}};
    // A JSON merge patch removes a key whose new value is null and replaces arrays whole. So a
    // null source tests a missing source, and a change to sessions has to supply the complete
    // list.
    value.merge_patch(change);
    return value.dump();
  };
  auto with_turn = [&](json change) {
    // Patches a copy, since good_turn is shared by all cases and a change left in it would leak
    // into the next one.
    json turn = good_turn;
    turn.merge_patch(change);
    // The session is written out again around the changed turn because the patch would not merge
    // into the elements of the existing array.
    return body({{"sessions", json::array({{{"id", "s"}, {"turns", json::array({turn})}}})}});
  };
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {"[1]", "Request body is not a JSON object"},
      {"{\"source\":", "Request body is not a JSON object"},
      {body({{"source", "chatgpt"}}), "source must be claude_code or codex"},
      {body({{"source", nullptr}}), "source must be claude_code or codex"},
      {body({{"device", 7}}), "device must be the agent's install id"},
      {body({{"sessions", "all"}}), "sessions must be a list"},
      {body({{"sessions", json::array({{{"turns", json::array()}}})}}), "each session needs an id"},
      {body({{"sessions", json::array({{{"id", ""}, {"turns", json::array()}}})}}),
       "each session needs an id"},
      {body({{"sessions", json::array({{{"id", 5}, {"turns", json::array()}}})}}),
       "each session needs an id"},
      {body({{"sessions",
              json::array({{{"id", "s"}, {"update", "yes"}, {"turns", json::array()}}})}}),
       "a session's update must be true or false"},
      {body({{"sessions", json::array({{{"id", "s"}}})}}), "a session's turns must be a list"},
      {with_turn({{"role", "system"}}), "a turn's role must be \"user\" or \"assistant\""},
      {with_turn({{"text", nullptr}}), "a turn's text must be a string"},
      {with_turn({{"offset", -1}}), "a turn's offset must be a whole number of zero or more"},
      {with_turn({{"offset", "12"}}), "a turn's offset must be a whole number of zero or more"},
      {with_turn({{"offset", 1.5}}), "a turn's offset must be a whole number of zero or more"},
      {with_turn({{"timestamp", 12}}), "a turn's timestamp must be a date-time text"},
  };
  for (const auto& c : cases) {
    // A refusal leaves batch empty and puts the reason in error. The body is printed with a
    // failure because the cases have no names.
    AgentBatchParse parsed = parseAgentBatch(c.body);
    EXPECT_FALSE(parsed.batch) << c.body;
    EXPECT_EQ(parsed.error, c.error) << c.body;
  }
  // Flags are optional; an unreadable time leaves the turn undated.
  AgentBatchParse parsed =
      parseAgentBatch(with_turn({{"timestamp", "2026-12-01T10:00:00Z"}, {"offset", 42}}));
  // Fatal, because the next lines look inside the batch, which holds nothing if parsing failed.
  ASSERT_TRUE(parsed.batch) << parsed.error;
  const AgentTurn& read = parsed.batch->sessions[0].turns[0];
  // Times are read as milliseconds since 1970: 10:00 UTC on that day is second 1,796,119,200,
  // times 1000.
  EXPECT_EQ(read.created_at, std::optional<int64_t>(1796119200000));
  EXPECT_EQ(read.offset, 42);
  // The body built here has no update key at all, and a missing flag reads as false.
  EXPECT_FALSE(parsed.batch->sessions[0].update);
  parsed = parseAgentBatch(with_turn({{"timestamp", "yesterday"}}));
  ASSERT_TRUE(parsed.batch);
  // A timestamp that is text but not a date is accepted and leaves the turn without a time,
  // whereas the number 12 in the table above is refused for its type.
  EXPECT_EQ(parsed.batch->sessions[0].turns[0].created_at, std::nullopt);
}

}  // namespace
}  // namespace lumenary::server

namespace lumenary::testing {
namespace {

// Adds to the HTTP fixture a user who has both kinds of credential, so a test can act as the agent
// and then look at the result as the user.
class AgentRoutesFlow : public ApiFlow {
 protected:
  // A signed-in user and the API token a desktop sign-in gives the agent.
  std::pair<Session, std::string> agentToken(const std::string& email) {
    // The order is fixed: the token is created with the session's access token, so sign-in has to
    // come first. Failures here are not fatal, since gtest's ASSERT macros need a function
    // returning void.
    Session session = signIn(email);
    HttpResponse created = call("POST", "/tokens", session.access_token,
                                json{{"name", "Desktop ingest daemon"}}.dump());
    EXPECT_EQ(created.status, 201) << created.body;
    return {session, created.json()["token"]};
  }
};

TEST_F(AgentRoutesFlow, TheAgentsTokenRegistersItsMachineAndSyncsSessionsIntoTheProfile) {
  auto [ann, token] = agentToken("ann@example.com");
  const json machine = {
      {"install_id", "inst-1"}, {"name", "box"}, {"platform", "linux"}, {"model", "ThinkPad X1"}};
  HttpResponse registered = call("POST", "/devices/register", token, machine.dump());
  ASSERT_EQ(registered.status, 200) << registered.body;
  // The agent of the local API runs on the server's own machine: one device,
  // marked as this machine, seen just now.
  const json answer = call("GET", "/devices", ann.access_token).json();
  // Registering and listing must lead to the same single device; a second entry would mean the
  // agent's id had been stored beside the server's own.
  ASSERT_EQ(answer["devices"].size(), 1u) << answer.dump();
  const json& listed = answer["devices"][0];
  // The agent sent "inst-1", but the device is listed under the id the server reports for its own
  // machine.
  EXPECT_EQ(listed["install_id"], answer["thisInstallId"]);
  EXPECT_EQ(registered.json()["device"]["id"], listed["id"]);
  EXPECT_TRUE(listed["last_seen_at"].is_string());
  // The agent goes on using its own id, and the heartbeat accepts it although the list shows the
  // device under another.
  EXPECT_EQ(call("POST", "/devices/heartbeat", token, json{{"install_id", "inst-1"}}.dump()).status,
            200);

  const json claude = {
      {"source", "claude_code"},
      {"device", "inst-1"},
      {"sessions", json::array({{{"id", "cc-1"},
                                 {"update", false},
                                 {"replace", false},
                                 {"turns", json::array({{{"role", "user"},
                                                         {"text", "Always run the tests first."},
                                                         {"timestamp", "2026-12-01T10:00:00Z"},
                                                         {"offset", 0}}})}}})}};
  HttpResponse first = call("POST", "/ingest/sessions", token, claude.dump());
  ASSERT_EQ(first.status, 200) << first.body;
  // The reply is compared whole, so a field added to it fails this check too. One session was
  // sent, hence inserted is 1.
  EXPECT_EQ(first.json(), (json{{"source", "claude_code"},
                                {"inserted", 1},
                                {"updated", 0},
                                {"unchanged", 0},
                                {"skipped", 0}}));
  // The same body again is recognized over HTTP as it is in the store, so an agent that missed the
  // answer can simply resend.
  EXPECT_EQ(call("POST", "/ingest/sessions", token, claude.dump()).json()["unchanged"], 1);
  json codex = claude;
  codex["source"] = "codex";
  codex["sessions"][0]["id"] = "cx-1";
  ASSERT_EQ(call("POST", "/ingest/sessions", token, codex.dump()).status, 200);
  // JSON arrays compare in order, so claude_code has to come first. Its count is still 1 after
  // being sent twice.
  EXPECT_EQ(call("GET", "/me/profile", ann.access_token).json()["profile"]["stats"]["sources"],
            (json::array(
                {{{"source", "claude_code"}, {"count", 1}}, {{"source", "codex"}, {"count", 1}}})));

  // Another user's token sees and touches only its own account.
  auto [bob, bob_token] = agentToken("bob@example.com");
  EXPECT_EQ(call("GET", "/me/profile", bob.access_token).json()["profile"]["stats"]["sources"],
            json::array());

  // A revoked token is refused everywhere.
  const std::string token_id = call("GET", "/tokens", ann.access_token).json()["tokens"][0]["id"];
  ASSERT_EQ(call("DELETE", "/tokens/" + token_id, ann.access_token).status, 200);
  // The machine body is no valid batch for /ingest/sessions, yet the answer there is 401 and not
  // 400: the token is checked before the body.
  for (const char* path : {"/devices/register", "/devices/heartbeat", "/ingest/sessions"}) {
    HttpResponse refused = call("POST", path, token, machine.dump());
    EXPECT_EQ(refused.status, 401) << path;
    EXPECT_EQ(refused.json()["code"], "UNAUTHORIZED") << path;
    EXPECT_EQ(call("POST", path, "", machine.dump()).status, 401) << path;
  }
}

TEST_F(AgentRoutesFlow, BadBodiesAreRefusedWithTheReason) {
  auto [ann, token] = agentToken("ann@example.com");
  // Neither bad /ingest/sessions body has a device, yet the errors name the source and the session
  // id. A change in the order of the checks, or in what is required, shows up here.
  const struct {
    const char* method;
    const char* path;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"POST", "/devices/register", "not json", 400, "Request body is not a JSON object"},
      {"POST", "/devices/register", json{{"name", "box"}, {"platform", "linux"}}.dump(), 400,
       "install_id is required"},
      {"POST", "/devices/register",
       json{{"install_id", "i"}, {"name", 5}, {"platform", "linux"}}.dump(), 400,
       "name must be a string"},
      {"POST", "/devices/register",
       json{{"install_id", std::string(300, 'i')}, {"name", "box"}, {"platform", "linux"}}.dump(),
       400, "install_id is too long"},
      {"POST", "/devices/heartbeat", "{}", 400, "install_id is required"},
      {"POST", "/ingest/sessions", json{{"source", "chatgpt"}, {"sessions", json::array()}}.dump(),
       400, "source must be claude_code or codex"},
      {"POST", "/ingest/sessions",
       json{{"source", "codex"}, {"sessions", json::array({{{"turns", json::array()}}})}}.dump(),
       400, "each session needs an id"},
      {"GET", "/ingest/sessions", "", 405, "Method not allowed"},
  };
  for (const auto& c : cases) {
    HttpResponse response = call(c.method, c.path, token, c.body);
    EXPECT_EQ(response.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(response.json()["error"], c.error) << c.path << " " << c.body;
  }
  // None of the refused batches may have stored a session, so the profile still lists no source.
  EXPECT_TRUE(
      call("GET", "/me/profile", ann.access_token).json()["profile"]["stats"]["sources"].empty());
}

// A server that cannot keep its own install id binds the agent's.
class AgentRoutesWithoutMachine : public AgentRoutesFlow {
 protected:
  // Puts a directory where the server would keep its install id file, so the id cannot be written
  // there. This has to happen before the server starts, which is why the inherited SetUp is not
  // called.
  void SetUp() override {
    std::filesystem::create_directories(data_.path() / "install-id");
    start(kFastPace);
  }
};

TEST_F(AgentRoutesWithoutMachine, TheAgentsOwnInstallIdIsItsDevice) {
  auto [ann, token] = agentToken("ann@example.com");
  ASSERT_EQ(call("POST", "/devices/register", token,
                 json{{"install_id", "inst-1"}, {"name", "box"}, {"platform", "linux"}}.dump())
                .status,
            200);
  const json devices = call("GET", "/devices", ann.access_token).json()["devices"];
  ASSERT_EQ(devices.size(), 1u);
  // With no id of its own to put in its place, the server keeps the id and name the agent sent.
  // Compare the first routes test, where the same id is replaced.
  EXPECT_EQ(devices[0]["install_id"], "inst-1");
  EXPECT_EQ(devices[0]["name"], "box");
  // The request had no model, and the field is then listed as null and not left out.
  EXPECT_EQ(devices[0]["model"], nullptr);
  EXPECT_EQ(call("POST", "/devices/heartbeat", token, json{{"install_id", "inst-1"}}.dump()).status,
            200);
  HttpResponse unknown =
      call("POST", "/devices/heartbeat", token, json{{"install_id", "never-registered"}}.dump());
  // A heartbeat does not create a device: an id that was not registered gets 404, and the message
  // tells the agent what to do first.
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json()["error"], "This machine is not registered: register it first");
}

}  // namespace
}  // namespace lumenary::testing
