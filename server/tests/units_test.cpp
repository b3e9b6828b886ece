// Unit tests of the server's pure pieces: options, the offline models'
// scripts, titles, the socket-owner lookup, credentials under a fake clock,
// and the test-side frame grammar itself.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <set>

#include "auth/auth.h"
#include "base/ids.h"
#include "base/options.h"
#include "base/title.h"
#include "frame_grammar.h"
#include "http/http_util.h"
#include "http/peer_check.h"
#include "runs/frames.h"
#include "runs/offline_model.h"
#include "server_process.h"
#include "storage/database.h"
#include "storage/store.h"

namespace lumenary::server {
namespace {

using nlohmann::json;
using testing::refuseCanonicalFrame;
using testing::TempDir;

// ---- options ---------------------------------------------------------------

struct OptionCase {
  std::vector<std::string> args;
  // Initialised by position in the cases below: the XDG data directory, the home directory, the
  // static directory and the directory of the executable.
  ServeEnvironment env;
  std::string data_dir;  // expected; empty when an error is expected
  // Searched for inside parsed.error, so a case pins only the telling part of a message; read only
  // when data_dir is empty.
  std::string error_part;
};

class ServeOptionsTest : public ::testing::TestWithParam<OptionCase> {};

// An empty data_dir in the case selects the refusal branch, so a case can't expect both a parsed
// result and an error.
TEST_P(ServeOptionsTest, Parses) {
  const OptionCase& c = GetParam();
  ParsedOptions parsed = parseServeOptions(c.args, c.env);
  if (c.data_dir.empty()) {
    ASSERT_FALSE(parsed.options.has_value());
    EXPECT_NE(parsed.error.find(c.error_part), std::string::npos) << parsed.error;
  } else {
    // ASSERT rather than EXPECT: the next line dereferences the optional, so the test must stop
    // here when parsing was refused.
    ASSERT_TRUE(parsed.options.has_value()) << parsed.error;
    EXPECT_EQ(parsed.options->data_dir, c.data_dir);
  }
}

// The first four cases walk the precedence of the data directory: the flag beats the XDG value,
// which beats .local/share under the home directory. A relative XDG value is passed over as if it
// were unset. The others are refusals: no directory to derive a default from, port 70000 above the
// 65535 maximum, a flag at the end without its value, an unknown flag, a zero lifetime and an
// unknown log level.
INSTANTIATE_TEST_SUITE_P(
    Cases, ServeOptionsTest,
    ::testing::Values(
        OptionCase{{}, {"/xdg", "/home/u", {}, "/x"}, "/xdg/lumenary", ""},
        OptionCase{{}, {std::nullopt, "/home/u", {}, "/x"}, "/home/u/.local/share/lumenary", ""},
        OptionCase{{}, {"relative", "/home/u", {}, "/x"}, "/home/u/.local/share/lumenary", ""},
        OptionCase{{"--data-dir", "/d"}, {"/xdg", "/home/u", {}, "/x"}, "/d", ""},
        OptionCase{{}, {std::nullopt, std::nullopt, {}, "/x"}, "", "home directory"},
        OptionCase{{"--port", "70000"}, {"/xdg", "/h", {}, "/x"}, "", "--port"},
        OptionCase{{"--port"}, {"/xdg", "/h", {}, "/x"}, "", "Missing value for --port"},
        OptionCase{{"--bogus", "1"}, {"/xdg", "/h", {}, "/x"}, "", "Unknown option"},
        OptionCase{{"--access-token-ttl", "0"}, {"/xdg", "/h", {}, "/x"}, "", "ttl"},
        OptionCase{{"--log-level", "loud"}, {"/xdg", "/h", {}, "/x"}, "", "--log-level"}));

TEST(ServeOptions, StaticDirComesFromFlagThenEnvironmentThenTheTreeAboveTheExecutable) {
  TempDir tree;
  std::filesystem::create_directories(tree.path() / "interface" / "dist");
  std::ofstream(tree.path() / "interface" / "dist" / "index.html") << "x";
  std::filesystem::create_directories(tree.path() / "build" / "bin");
  // The executable directory is build/bin inside the tree, so interface/dist has to be found by
  // climbing two levels from it. The empty third field means the environment names no static
  // directory.
  ServeEnvironment env{"/xdg", "/h", std::nullopt, tree.path() / "build" / "bin"};
  EXPECT_EQ(parseServeOptions({}, env).options->static_dir, tree.path() / "interface" / "dist");
  // The built tree is still in place here, so this shows that the environment wins over a
  // directory that could be found. The next check keeps both and adds the flag, which wins over
  // them.
  env.static_dir = "/from-env";
  EXPECT_EQ(parseServeOptions({}, env).options->static_dir, "/from-env");
  EXPECT_EQ(parseServeOptions({"--static-dir", "/flag"}, env).options->static_dir, "/flag");
}

// ---- offline models ----------------------------------------------------------

TEST(OfflineModel, TokensJoinBackIntoTheText) {
  // Leading spaces, blank lines and code fences are in the list because a splitter that trims or
  // collapses white space would still pass on plain words. The empty text must yield nothing but
  // empty pieces, if it yields pieces at all.
  for (const std::string text : {"", "one", "two words", "  lead\n\ncode\n```\nx = 1\n```\n"}) {
    std::string joined;
    for (const std::string& piece : splitIntoTokens(text)) joined += piece;
    EXPECT_EQ(joined, text);
  }
}

struct DemoCase {
  std::string message;
  std::string final_state;
  std::string final_reason;
  // A lower bound, not the full list: a script may hold further events, and neither order nor
  // repetition is compared.
  std::vector<std::string> must_contain;  // chat event types or "state:<state>"
};

class DemoScriptTest : public ::testing::TestWithParam<DemoCase> {};

// Composes the script without playing it, collects the kinds of its items in a set and compares
// that with the case. Each chat event also has to pass the frame grammar's own check, so a
// malformed event fails even when the case doesn't name its type.
TEST_P(DemoScriptTest, ActsOutThePhrase) {
  const DemoCase& c = GetParam();
  // The last request field is the turn number; the done event checked below must echo this 2 for
  // both user and assistant.
  Script script = composeReply(ModelRequest{"demo", c.message, "thr_1", 2}, Pace{0, 0});
  EXPECT_EQ(script.final_state, c.final_state);
  EXPECT_EQ(script.final_reason, c.final_reason);
  std::set<std::string> seen;
  for (const ScriptItem& item : script.items) {
    // State items are recorded under a "state:" prefix and skipped before the event is read, which
    // keeps them apart from chat event types in the one set.
    if (item.kind == ScriptItem::Kind::kState) {
      seen.insert("state:" + item.state);
      continue;
    }
    const std::string type = item.event["type"];
    seen.insert(type);
    EXPECT_TRUE(testing::validChatEvent(item.event, type)) << item.event.dump();
  }
  for (const std::string& wanted : c.must_contain) EXPECT_TRUE(seen.count(wanted)) << wanted;
  // A successful script has to close with its done event, while a failed one must carry an error
  // text instead.
  if (c.final_state == "succeeded") {
    EXPECT_EQ(script.items.back().event["type"], "done");
    EXPECT_EQ(script.items.back().event["turn"], (json{{"user", 2}, {"assistant", 2}}));
  } else {
    EXPECT_TRUE(script.error_text.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Phrases, DemoScriptTest,
    ::testing::Values(
        DemoCase{"hello", "succeeded", "execution_completed", {"token", "step_usage", "done"}},
        DemoCase{"Give me a LONG ANSWER", "succeeded", "execution_completed", {"token"}},
        DemoCase{"show a code block", "succeeded", "execution_completed", {"token"}},
        DemoCase{"make a tool call",
                 "succeeded",
                 "execution_completed",
                 {"tool_use_start", "tool_use_end", "step_usage"}},
        DemoCase{"quota check", "succeeded", "execution_completed", {"quota_notice"}},
        DemoCase{"wait for approval",
                 "succeeded",
                 "execution_completed",
                 {"state:waiting_for_approval", "state:running"}},
        DemoCase{"simulate a provider error", "failed", "provider_unavailable", {"error"}},
        DemoCase{"please fail the run", "failed", "model_error", {"token", "error"}}));

// A known name is returned as it is; an unknown one such as "sonnet" maps to "local" rather than
// being an error.
TEST(OfflineModel, UnknownModelsAreAnsweredByTheDefault) {
  EXPECT_EQ(selectModel("demo"), "demo");
  EXPECT_EQ(selectModel("sonnet"), "local");
}

TEST(OfflineModel, LocalReplyIsDeterministic) {
  // Joins the deltas of the token events only. value() gives an empty string where an event object
  // has no type, so such an event is passed over.
  auto text = [](const Script& script) {
    std::string out;
    for (const ScriptItem& item : script.items) {
      if (item.event.value("type", "") == "token") out += item.event["delta"].get<std::string>();
    }
    return out;
  };
  ModelRequest request{"local", "What is WAL mode?", "thr", 1};
  EXPECT_EQ(text(composeReply(request, Pace{})), text(composeReply(request, Pace{})));
  // The local reply quotes the user's message as a Markdown block quote, hence the "> " in front.
  EXPECT_NE(text(composeReply(request, Pace{})).find("> What is WAL mode?"), std::string::npos);
}

// ---- titles and labels -------------------------------------------------------

TEST(Titles, FirstLineShortenedAtAWord) {
  // Runs of spaces shrink to one and everything after the first line break is dropped.
  EXPECT_EQ(titleFromMessage("Hello   world\nsecond line"), "Hello world");
  // The message is 30 + 1 + 40 = 71 characters, too long for a title. The cut would land inside
  // the run of b, so the title goes back to the space and ends after the 30 a, with an ellipsis.
  std::string long_message(30, 'a');
  long_message += " " + std::string(40, 'b');
  EXPECT_EQ(titleFromMessage(long_message), std::string(30, 'a') + "…");
  EXPECT_EQ(generatedLabel(12345), "Generated 12,345 tokens");
  EXPECT_EQ(generatedLabel(999), "Generated 999 tokens");
}

// ---- socket owner lookup -----------------------------------------------------

TEST(PeerCheck, FindsTheClientSocketsOwner) {
  const std::string table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
      "inode\n"
      "   0: 0100007F:0F07 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 "
      "1\n"
      "   1: 0100007F:0F07 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 "
      "2\n"
      "   2: 0100007F:D431 0100007F:0F07 01 00000000:00000000 00:00000000 00000000  1001        0 "
      "3\n";
  // The client's port is matched as the local side and the server's as the remote side. Swapping
  // the two would select row 1 and uid 1000.
  EXPECT_EQ(findSocketOwner(table, 0xD431, 0x0F07), uid_t{1001});
  EXPECT_EQ(findSocketOwner(table, 0xD432, 0x0F07), std::nullopt);
  // Lines that don't parse as rows are no match rather than an error.
  EXPECT_EQ(findSocketOwner("garbage\nmore garbage", 1, 2), std::nullopt);
}

// A real loopback connection: the kernel names its client socket's owner.
TEST(PeerCheck, AsksTheKernelForTheOneSocketByItsFourTuple) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port was left at zero, so the kernel picks a free one, and parallel test runs don't
  // collide.
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t length = sizeof address;
  // Reads back the port the kernel chose; the address is then reused as the target of connect.
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const uint16_t server_port = ntohs(address.sin_port);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Succeeds without an accept call: the kernel completes the handshake and keeps the connection
  // in the listener's backlog.
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  sockaddr_in client_address{};
  length = sizeof client_address;
  getsockname(client, reinterpret_cast<sockaddr*>(&client_address), &length);
  const uint16_t peer_port = ntohs(client_address.sin_port);
  // In host byte order, unlike the value stored in sin_addr above, which went through htonl.
  const uint32_t loopback = INADDR_LOOPBACK;

  // A start value that is unlikely to be the real uid, so a lookup that reports success without
  // filling in the owner is noticed.
  uid_t owner = 12345;
  const DiagLookup lookup = socketOwnerByDiag(loopback, peer_port, loopback, server_port, owner);
  // The kernel may not offer this query in every environment, so its checks are skipped then; the
  // two lookups after this block must succeed regardless.
  if (lookup != DiagLookup::kUnavailable) {
    EXPECT_EQ(lookup, DiagLookup::kFound);
    EXPECT_EQ(owner, geteuid());
    // A port nobody holds is not found (and never falls back to a guess).
    EXPECT_EQ(socketOwnerByDiag(loopback, peer_port == 65535 ? 1 : peer_port + 1, loopback,
                                server_port, owner),
              DiagLookup::kNotFound);
  }
  EXPECT_EQ(loopbackPeerUid(loopback, peer_port, loopback, server_port), geteuid());
  // Called directly because the combined lookup above may already have been answered without the
  // tables.
  EXPECT_EQ(loopbackPeerUidFromTables(peer_port, server_port), geteuid());
  close(client);
  close(listener);
}

// ---- two connections in one process ------------------------------------------

// Rows of `t` as another process sees them (its connection opens and closes).
int rowsSeenByAnotherProcess(const std::filesystem::path& file) {
  // A real process is needed because POSIX file locks belong to the process, so a second
  // connection in this one wouldn't conflict with them. The child leaves through _exit, which
  // skips the exit handlers and the stream flushing inherited from the test runner. Its exit
  // status carries the count, so only small tables fit: the status has eight bits and 255 stands
  // for failure.
  pid_t child = ::fork();
  if (child == 0) {
    sqlite3* db = nullptr;
    // Stays negative if opening, preparing or stepping fails, which becomes exit status 255.
    int count = -1;
    if (sqlite3_open(file.c_str(), &db) == SQLITE_OK) {
      sqlite3_stmt* s = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM t", -1, &s, nullptr) == SQLITE_OK &&
          sqlite3_step(s) == SQLITE_ROW) {
        count = sqlite3_column_int(s, 0);
      }
      sqlite3_finalize(s);
    }
    // The important step for the test below: when SQLite believes the last connection is closing,
    // it checkpoints the write-ahead log and deletes it.
    sqlite3_close(db);
    ::_exit(count < 0 ? 255 : count);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  // A child ended by a signal has no exit status and yields -1, which matches no expected count.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A second connection (the memory worker's) must not drop the first one's
// locks: another process would then delete the write-ahead log under it and
// every later commit would be lost.
TEST(Database, ASecondConnectionLosesNothingTheFirstCommits) {
  TempDir dir;
  const auto file = dir.path() / "lumenary.db";
  Database first(file);
  first.exec("CREATE TABLE t(x)");
  first.exec("INSERT INTO t VALUES (1)");
  // Opened while the first connection is live and has committed, so any locks lost by this step
  // belong to a database in use.
  Database second(file);
  EXPECT_EQ(rowsSeenByAnotherProcess(file), 1);
  // Commits after the other process has opened and closed the file. Had that process removed the
  // log, this row would be missing from the next count.
  first.exec("INSERT INTO t VALUES (2)");
  EXPECT_EQ(rowsSeenByAnotherProcess(file), 2);
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "lumenary.db-wal"));
}

// ---- credentials under a fake clock -----------------------------------------

class AuthTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running, so no test goes on without working
  // cryptography.
  void SetUp() override { ASSERT_TRUE(initCrypto()); }
  // The order of these members matters: the store needs the directory, and the service needs both
  // the store and the clock value. They are destroyed in reverse.
  TempDir dir_;
  Store store_{dir_.path()};
  int64_t now_ = 1'700'000'000'000;
  // The lambda reads now_ at each call, so a test moves time simply by changing the field, in
  // milliseconds.
  AuthService auth_{store_, AuthConfig{}, [this] { return now_; }};

  // Runs the login up to the redirect and takes the code out of its query string. It needs an
  // address that passes validation, because the result of completeLogin is dereferenced unchecked.
  std::string codeFor(const std::string& email) {
    std::string id = auth_.createLoginRequest({"http://localhost:4747/callback", "st", "", 0});
    std::string location = *auth_.completeLogin(id, email);
    return parseQuery(location.substr(location.find('?') + 1))["code"];
  }
};

TEST_F(AuthTest, CodesExpireAndWorkOnce) {
  std::string code = codeFor("a@example.com");
  // Exactly the lifetime, not one more: a code is already expired at the instant its lifetime is
  // reached.
  now_ += AuthConfig{}.code_ttl_ms;
  EXPECT_FALSE(auth_.exchangeCode(code).has_value());
  // Issued at the moved clock, so it is valid again; the second exchange below then fails because
  // the code was used, not because it is old.
  std::string fresh = codeFor("a@example.com");
  EXPECT_TRUE(auth_.exchangeCode(fresh).has_value());
  EXPECT_FALSE(auth_.exchangeCode(fresh).has_value());
}

TEST_F(AuthTest, AccessTokensExpireAndRefreshRotates) {
  IssuedTokens tokens = *auth_.exchangeCode(codeFor("b@example.com"));
  EXPECT_TRUE(auth_.authenticate(tokens.access_token).has_value());
  // One millisecond before the end the token still works, and the single step after it makes it
  // expire, which pins the boundary from both sides.
  now_ += AuthConfig{}.access_ttl_ms - 1;
  EXPECT_TRUE(auth_.authenticate(tokens.access_token).has_value());
  now_ += 1;
  EXPECT_FALSE(auth_.authenticate(tokens.access_token).has_value());
  IssuedTokens next = *auth_.refresh(tokens.refresh_token);
  EXPECT_EQ(next.user.id, tokens.user.id);
  EXPECT_TRUE(auth_.authenticate(next.access_token).has_value());
  // The refresh above used up this token: each refresh token works once and is replaced by the one
  // in the result.
  EXPECT_FALSE(auth_.refresh(tokens.refresh_token).has_value());
  EXPECT_FALSE(auth_.authenticate(next.refresh_token).has_value())
      << "a refresh token is no bearer";
}

TEST_F(AuthTest, LoginRequestsExpire) {
  std::string id = auth_.createLoginRequest({"http://localhost:4747/callback", "st", "", 0});
  now_ += AuthConfig{}.login_request_ttl_ms;
  EXPECT_FALSE(auth_.completeLogin(id, "c@example.com").has_value());
}

TEST(Emails, Validation) {
  // A domain without a dot is accepted, so local accounts such as me@localhost can sign in.
  for (const char* good : {"a@b", "me@localhost", "first.last@example.com"}) {
    EXPECT_TRUE(isValidEmail(good)) << good;
  }
  for (const char* bad : {"", "plain", "@example.com", "a@", "a@@b", "a b@c", "<a>@b"}) {
    EXPECT_FALSE(isValidEmail(bad)) << bad;
  }
}

// ---- the frame grammar used by the end-to-end tests -------------------------

TEST(FrameGrammar, AcceptsAndRefusesLikeTheClient) {
  // The smallest accepted frame; the three optional fields are added to the copy below.
  const json base = {{"type", "chat.token"},
                     {"runId", "r"},
                     {"threadId", "t"},
                     {"seq", 1},
                     {"data", {{"type", "token"}, {"delta", "x"}}}};
  EXPECT_EQ(refuseCanonicalFrame(base), std::nullopt);
  json full = base;
  full["schemaVersion"] = 1;
  full["idempotencyKey"] = nullptr;
  // Chosen to stretch the timestamp rules: a lower-case t, a fraction of a second, an offset with
  // half an hour, and 29 February in a leap year.
  full["createdAt"] = "2024-02-29t12:00:00.5+05:30";
  EXPECT_EQ(refuseCanonicalFrame(full), std::nullopt);
  struct Case {
    std::function<void(json&)> change;
    std::string message;
  };
  // Shared by the faults in the frame's own fields; a payload mismatch and an unknown type have
  // messages of their own.
  const std::string sequenced = "Run replay returned a malformed sequenced frame.";
  for (const Case& c :
       std::vector<Case>{{[](json& f) { f["seq"] = 0; }, sequenced},
                         {[](json& f) { f["runId"] = ""; }, sequenced},
                         {[](json& f) { f["data"] = json::array(); }, sequenced},
                         {[](json& f) { f["extra"] = 1; }, sequenced},
                         {[](json& f) { f["schemaVersion"] = 2; }, sequenced},
                         {[](json& f) { f["createdAt"] = "2023-02-29T00:00:00Z"; }, sequenced},
                         {[](json& f) { f["createdAt"] = "2024-01-01T00:00:60Z"; }, sequenced},
                         {[](json& f) { f["data"]["type"] = "session"; },
                          "Run replay event type did not match its payload."},
                         {[](json& f) { f["type"] = "chat.unknown"; },
                          "Run replay returned an unrecognized canonical frame."}}) {
    // A fresh copy for each case, so every refusal comes from one change to an otherwise accepted
    // frame.
    json frame = full;
    c.change(frame);
    EXPECT_EQ(refuseCanonicalFrame(frame), c.message) << frame.dump();
  }
  // afterSeq must be a whole number, so 1.5 is refused.
  EXPECT_EQ(refuseCanonicalFrame(
                json{{"type", "heartbeat"}, {"runId", "r"}, {"threadId", "t"}, {"afterSeq", 1.5}}),
            "Run replay returned a malformed heartbeat frame.");
  json waiting = {
      {"type", "run.state_changed"},
      {"runId", "r"},
      {"threadId", "t"},
      {"seq", 2},
      {"data", stateChangedData("running", "waiting_for_device", "waiting_for_device")}};
  EXPECT_EQ(refuseCanonicalFrame(waiting), std::nullopt);
  // The same word is accepted as a state but not as a state category.
  waiting["data"]["stateCategory"] = "waiting_for_device";
  EXPECT_EQ(refuseCanonicalFrame(waiting), "Run replay returned a malformed run-state event.");
}

}  // namespace
}  // namespace lumenary::server
