// Connectors and feedback of `lumenary serve`, driven over HTTP against the
// real executable, plus the stores underneath with a controlled clock.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/wait.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <regex>
#include <sstream>

#include "base/options.h"
#include "base/secret_box.h"
#include "connectors/connection_store.h"
#include "feedback/feedback.h"
#include "http/http_util.h"
#include "http_client.h"
#include "server_process.h"
#include "storage/store.h"

namespace lumenary::testing {
namespace {

using nlohmann::json;
using server::urlEncode;

class ConnectorsAndFeedback : public ::testing::Test {
 protected:
  // Assigning creates the new server before the old one is destroyed. To restart on the same data
  // directory, a test must reset server_ first so that two servers do not share it.
  void start(std::vector<std::string> args = {}) {
    server_ = std::make_unique<ServerProcess>(data_.path(), std::move(args));
  }
  void SetUp() override { start(); }
  uint16_t port() const { return server_->port(); }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port()); }

  // An empty token leaves out the Authorization header, which is how the tests make
  // unauthenticated requests. An empty body leaves out the content type.
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& token = "", const std::string& body = "") {
    Headers headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + token);
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return httpRequest(port(), method, target, headers, body);
  }

  // Sends what a browser form would, without a token, so a route reached this way has to identify
  // the user from the form's own fields.
  HttpResponse form(const std::string& target, const std::string& body) {
    return httpRequest(port(), "POST", target,
                       {{"Content-Type", "application/x-www-form-urlencoded"}}, body);
  }

  // The local sign-in: login page request → form post → code → access token.
  std::string signIn(const std::string& email) {
    HttpResponse authorize = call(
        "GET", "/auth/authorize-url?redirect_uri=" + urlEncode("http://localhost:4747/callback") +
                   "&state=s");
    const std::string url = authorize.json()["url"];
    // The match keeps iterators into the searched text, so the page is held in a named string that
    // outlives the last use of match.
    std::smatch match;
    const std::string page = call("GET", url.substr(origin().size())).body;
    // A non-fatal check, because fatal assertions need a function that returns void. The same
    // holds for the other helpers here that return values.
    EXPECT_TRUE(
        std::regex_search(page, match, std::regex("name=\"request\" value=\"([0-9a-f]+)\"")));
    HttpResponse login =
        form("/auth/login", "request=" + match[1].str() + "&email=" + urlEncode(email));
    // The code is taken from the redirect header and the redirect is not followed, so nothing has
    // to listen at the callback address.
    const std::string location = login.header("location");
    auto query = server::parseQuery(location.substr(location.find('?') + 1));
    HttpResponse token = call("POST", "/auth/token", "", json{{"code", query["code"]}}.dump());
    EXPECT_EQ(token.status, 200) << token.body;
    return token.json()["accessToken"];
  }

  json connections(const std::string& token) {
    HttpResponse response = call("GET", "/connections", token);
    EXPECT_EQ(response.status, 200) << response.body;
    return response.json()["connections"];
  }

  // The expected answer of connections(). Arrays compare in order, so Linear must come before
  // Attio in the server's list as well.
  static json states(bool linear, bool attio) {
    return json::array({json{{"id", "linear"}, {"connected", linear}},
                        json{{"id", "attio"}, {"connected", attio}}});
  }

  // Starts Attio's authorisation; answers the state from the consent URL.
  std::string startAttio(const std::string& token) {
    HttpResponse start = call("POST", "/connections/oauth/attio/start", token);
    EXPECT_EQ(start.status, 200) << start.body;
    const std::string url = start.json()["url"];
    const std::string prefix = origin() + "/connections/oauth/consent?state=";
    // rfind with position 0 tests the start of the string alone: it gives 0 when the URL begins
    // with the prefix and npos otherwise.
    EXPECT_EQ(url.rfind(prefix, 0), 0u) << url;
    return url.substr(prefix.size());
  }

  // Reads the write-ahead log too, since recent writes can sit there before they reach the main
  // file. A file that is absent adds nothing.
  std::string databaseBytes() {
    std::string bytes;
    for (const char* name : {"lumenary.db", "lumenary.db-wal"}) {
      std::ifstream in(data_.path() / name, std::ios::binary);
      bytes += std::string(std::istreambuf_iterator<char>(in), {});
    }
    return bytes;
  }

  // Declared before the server so that it is destroyed after it; the directory has to outlast the
  // process that uses it.
  TempDir data_;
  std::unique_ptr<ServerProcess> server_;
};

TEST_F(ConnectorsAndFeedback, CatalogListsTheBuiltInConnectors) {
  const std::string token = signIn("ada@localhost");
  HttpResponse catalog = call("GET", "/connections/catalog", token);
  ASSERT_EQ(catalog.status, 200);
  EXPECT_EQ(catalog.json(), json::parse(R"({"catalog":[
              {"id":"linear","name":"Linear","authType":"api_key",
               "apiKeyHelp":"Linear → Settings → Security & access → Personal API keys"},
              {"id":"attio","name":"Attio","authType":"oauth2"}]})"));
  EXPECT_EQ(connections(token), states(false, false));
  // Both routes need a signed-in user, even the catalog, whose content does not depend on who
  // asks.
  EXPECT_EQ(call("GET", "/connections").status, 401);
  EXPECT_EQ(call("GET", "/connections/catalog").status, 401);
}

TEST_F(ConnectorsAndFeedback, ConnectingByKeyRefusesWhatCannotBeStored) {
  const std::string token = signIn("ada@localhost");
  struct Case {
    std::string target;
    std::string body;
    std::string error;
  };
  // An empty, blank, missing or non-text key all give the same message. The remaining cases are a
  // body that is no object, an overlong key, an unknown connector and one that does not take keys.
  const std::vector<Case> cases = {
      {"/connections/linear", R"({"apiKey":""})", "Paste your Linear API key first"},
      {"/connections/linear", R"({"apiKey":"  \n "})", "Paste your Linear API key first"},
      {"/connections/linear", R"({})", "Paste your Linear API key first"},
      {"/connections/linear", R"({"apiKey":42})", "Paste your Linear API key first"},
      {"/connections/linear", R"([1])", "The request body must be a JSON object"},
      {"/connections/linear", "{\"apiKey\":\"" + std::string(5000, 'k') + "\"}",
       "That API key is too long"},
      {"/connections/jira", R"({"apiKey":"k"})", "Unknown connector: jira"},
      {"/connections/attio", R"({"apiKey":"k"})",
       "Attio connects in the browser, not with an API key"},
  };
  for (const Case& c : cases) {
    HttpResponse response = call("POST", c.target, token, c.body);
    EXPECT_EQ(response.status, 400) << c.target << " " << c.body;
    // value() falls back to an empty string, so an answer without an error field shows as a failed
    // comparison rather than an exception.
    EXPECT_EQ(response.json().value("error", ""), c.error) << c.body;
  }
  // None of the refusals may leave a half-made connection behind.
  EXPECT_EQ(connections(token), states(false, false));
}

TEST_F(ConnectorsAndFeedback, AKeyIsStoredSealedPerUserAndRemovedOnDisconnect) {
  const std::string ada = signIn("ada@localhost");
  const std::string bob = signIn("bob@localhost");
  const std::string key = "lin_api_SECRET_0123456789";
  // The key is sent with a space on each side. The stored secret is later compared with the bare
  // key, which shows that it is trimmed before sealing.
  HttpResponse saved =
      call("POST", "/connections/linear", ada, json{{"apiKey", " " + key + " "}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(connections(ada), states(true, false));
  EXPECT_EQ(connections(bob), states(false, false));

  // Sealed under the data directory's key, never in the clear.
  EXPECT_EQ(databaseBytes().find(key), std::string::npos);
  {
    // Opens the database next to the running server. The inner block closes the statement and the
    // store again before the server has to write for the disconnects.
    server::Store store(data_.path());
    server::Statement s = store.database().prepare(
        "SELECT sealed_secret FROM connections WHERE connector_id = 'linear'");
    ASSERT_TRUE(s.step());
    // Opening the stored value with the data directory's key must give the exact text back; a
    // value that cannot be opened becomes empty and fails the comparison.
    EXPECT_EQ(server::SecretBox::openOrCreate(data_.path()).open(s.text(0)).value_or(""), key);
  }

  // Disconnecting something that is not connected succeeds, for another user as well as for a
  // repeat. An unknown connector is different and answers 404 below.
  EXPECT_EQ(call("DELETE", "/connections/linear", bob).status, 200);
  EXPECT_EQ(connections(ada), states(true, false)) << "another user's disconnect changes nothing";
  EXPECT_EQ(call("DELETE", "/connections/linear", ada).status, 200);
  EXPECT_EQ(connections(ada), states(false, false));
  EXPECT_EQ(call("DELETE", "/connections/linear", ada).status, 200)
      << "disconnecting twice is fine";
  EXPECT_EQ(call("DELETE", "/connections/jira", ada).status, 404);
  server::Store store(data_.path());
  server::Statement s = store.database().prepare("SELECT COUNT(*) FROM connections");
  ASSERT_TRUE(s.step());
  // Disconnecting must delete the row, so no sealed secret stays behind under a changed flag.
  EXPECT_EQ(s.integer(0), 0);
}

TEST_F(ConnectorsAndFeedback, BrowserAuthorisationAllowConnectsOnceForTheUserWhoStartedIt) {
  const std::string ada = signIn("ada@localhost");
  const std::string bob = signIn("bob@localhost");
  const std::string state = startAttio(ada);

  // The page is fetched and answered without a token, as in a plain browser tab. The state alone
  // ties the answer to the user who started the authorisation.
  HttpResponse page = call("GET", "/connections/oauth/consent?state=" + state);
  ASSERT_EQ(page.status, 200);
  // The type may carry a charset, so it is searched rather than compared. The two headers after it
  // keep the page out of frames, where a click on Allow could be obtained by deception.
  EXPECT_NE(page.header("content-type").find("text/html"), std::string::npos);
  EXPECT_EQ(page.header("x-frame-options"), "DENY");
  EXPECT_NE(page.header("content-security-policy").find("frame-ancestors 'none'"),
            std::string::npos);
  EXPECT_NE(page.body.find("<h1>Allow Lumenary to use Attio?</h1>"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"allow\">Allow</button>"), std::string::npos);
  EXPECT_NE(page.body.find("value=\"deny\">Deny</button>"), std::string::npos);
  EXPECT_EQ(connections(ada), states(false, false)) << "showing the page connects nothing";

  HttpResponse allowed = form("/connections/oauth/consent", "state=" + state + "&decision=allow");
  ASSERT_EQ(allowed.status, 200);
  EXPECT_NE(allowed.body.find("<p>You can close this tab</p>"), std::string::npos);
  // The connection belongs to the user who started it, although the form named nobody; the other
  // user's list stays as it was.
  EXPECT_EQ(connections(ada), states(false, true));
  EXPECT_EQ(connections(bob), states(false, false));

  // The state is one-time: neither the page nor a second answer works again.
  EXPECT_EQ(call("GET", "/connections/oauth/consent?state=" + state).status, 400);
  HttpResponse again = form("/connections/oauth/consent", "state=" + state + "&decision=allow");
  EXPECT_EQ(again.status, 400);
  EXPECT_NE(again.body.find("expired or was already used"), std::string::npos);
}

TEST_F(ConnectorsAndFeedback, BrowserAuthorisationRefusals) {
  const std::string ada = signIn("ada@localhost");
  const std::string state = startAttio(ada);
  // Declining is a valid answer and gets a normal page with status 200; it differs from the
  // refusals below, which are 400.
  HttpResponse denied = form("/connections/oauth/consent", "state=" + state + "&decision=deny");
  EXPECT_EQ(denied.status, 200);
  EXPECT_NE(denied.body.find("Attio was not connected"), std::string::npos);
  EXPECT_EQ(connections(ada), states(false, false));

  struct Case {
    std::string method, target, body;
    int status;
  };
  const std::string other = startAttio(ada);
  // Covers a state that was not issued and a missing one, on the page and on the form, plus a
  // decision that is neither allow nor deny. That last case uses a live state on purpose, for the
  // check after the loop.
  const std::vector<Case> cases = {
      {"GET", "/connections/oauth/consent?state=" + std::string(64, 'a'), "", 400},
      {"GET", "/connections/oauth/consent", "", 400},
      {"POST", "/connections/oauth/consent", "state=" + std::string(64, 'a') + "&decision=allow",
       400},
      {"POST", "/connections/oauth/consent", "state=" + other + "&decision=maybe", 400},
      {"POST", "/connections/oauth/consent", "decision=allow", 400},
  };
  for (const Case& c : cases) {
    HttpResponse response = c.method == "GET" ? call("GET", c.target) : form(c.target, c.body);
    EXPECT_EQ(response.status, c.status) << c.target << " " << c.body;
  }
  EXPECT_EQ(connections(ada), states(false, false));
  // A malformed answer does not use the state up.
  EXPECT_EQ(form("/connections/oauth/consent", "state=" + other + "&decision=allow").status, 200);
  EXPECT_EQ(connections(ada), states(false, true));

  // The mirror of sending a key to Attio: each connector refuses the way of connecting that is not
  // its own and names the right one.
  HttpResponse linear = call("POST", "/connections/oauth/linear/start", ada);
  EXPECT_EQ(linear.status, 400);
  EXPECT_EQ(linear.json()["error"], "Linear connects with an API key, not in the browser");
  EXPECT_EQ(call("POST", "/connections/oauth/jira/start", ada).json()["error"],
            "Unknown connector: jira");
  EXPECT_EQ(call("POST", "/connections/oauth/attio/start").status, 401);
}

// Drives the store directly with given times, because waiting for an expiry through the server
// would take too long.
TEST(ConnectionStore, AnAuthorisationLastsTenMinutesAndIsTakenOnce) {
  TempDir dir;
  server::Store store(dir.path());
  const server::User user = store.findOrCreateUser("ada@localhost", 0);
  server::ConnectionStore connections(store.database());
  const int64_t start = 1'000'000;
  // Two entries with the same expiry: h1 is looked at and then taken, h2 stays untouched until it
  // has expired.
  connections.addAuthorisation("h1", {user.id, "attio"}, start + server::kAuthorisationLifetimeMs);
  connections.addAuthorisation("h2", {user.id, "attio"}, start + server::kAuthorisationLifetimeMs);
  // The expiry moment itself is already too late. With a lifetime of 600,000 ms the entries expire
  // at 1,600,000, so 1,599,999 is the last time that works.
  const int64_t last_moment = start + server::kAuthorisationLifetimeMs - 1;
  // Looking does not consume: h1 can still be taken afterwards, which lets the consent page be
  // shown before it is answered.
  EXPECT_TRUE(connections.authorisation("h1", last_moment));
  EXPECT_FALSE(connections.authorisation("h1", last_moment + 1));
  auto taken = connections.takeAuthorisation("h1", last_moment);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->user_id, user.id);
  EXPECT_EQ(taken->connector_id, "attio");
  EXPECT_FALSE(connections.takeAuthorisation("h1", last_moment));
  // h2 was not taken before, so this refusal comes from its age alone.
  EXPECT_FALSE(connections.takeAuthorisation("h2", last_moment + 1));
}

// ---- Feedback ----

std::string runFeedbackList(const std::filesystem::path& data_dir, int& exit_code) {
  // The path is quoted so that spaces in it survive the shell. Standard error is merged into
  // standard output because popen captures only the latter, and the failure text is checked as
  // well.
  const std::string command = std::string(LUMENARY_SERVER_EXECUTABLE) +
                              " feedback list --data-dir '" + data_dir.string() + "' 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  // The output is read to its end before pclose() waits for the command; a command blocked on a
  // full pipe would otherwise not finish.
  exit_code = WEXITSTATUS(::pclose(pipe));
  return out;
}

TEST_F(ConnectorsAndFeedback, FeedbackIsValidatedStoredAndListedNewestFirst) {
  const std::string token = signIn("ada@localhost");
  int exit_code = -1;
  // The list command works on the data directory while the server is running. An empty list is a
  // success with its own message, not an error.
  EXPECT_EQ(runFeedbackList(data_.path(), exit_code), "No feedback yet.\n");
  EXPECT_EQ(exit_code, 0);

  struct Case {
    std::string body;
    std::string error;
  };
  // A blank message counts as missing, and a kind must be present and known. The message of 5,001
  // characters is one over the limit.
  const std::vector<Case> refused = {
      {R"({"message":"   ","kind":"bug"})", "Write some feedback first"},
      {R"({"kind":"bug"})", "Write some feedback first"},
      {R"({"message":"hi","kind":"praise"})", "kind must be \"bug\", \"feature\" or \"other\""},
      {R"({"message":"hi"})", "kind must be \"bug\", \"feature\" or \"other\""},
      {json{{"message", std::string(5001, 'x')}, {"kind", "bug"}}.dump(),
       "Feedback can be at most 5,000 characters"},
      {"not json", "The request body must be a JSON object"},
  };
  for (const Case& c : refused) {
    HttpResponse response = call("POST", "/feedback", token, c.body);
    EXPECT_EQ(response.status, 400) << c.body.substr(0, 60);
    EXPECT_EQ(response.json().value("error", ""), c.error);
  }
  // 5,000 characters of two bytes each, surrounded by spaces, are accepted.
  std::string longest;
  // In UTF-8 this makes 10,000 bytes, so a limit that counted bytes would refuse it. With the two
  // outer spaces added below it has 5,002 characters, so trimming must come before counting.
  for (int i = 0; i < 5000; ++i) longest += "é";
  // Three accepted messages, each for a trait checked in the listing: a line break inside the
  // text, terminal escape codes, and the greatest length.
  const std::vector<json> accepted = {
      {{"message", "  The sidebar flickers\nwhen I resize.  "}, {"kind", "bug"}},
      {{"message", "Dark \x1b[31mred\x1b[0m theme please"}, {"kind", "feature"}},
      {{"message", " " + longest + " "}, {"kind", "other"}},
  };
  for (const json& body : accepted) {
    HttpResponse response = call("POST", "/feedback", token, body.dump());
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.json(), json({{"ok", true}}));
  }
  EXPECT_EQ(call("POST", "/feedback", "", accepted[0].dump()).status, 401);

  const std::string listing = runFeedbackList(data_.path(), exit_code);
  EXPECT_EQ(exit_code, 0) << listing;
  // The head line of an entry: a UTC time, the kind and the sender's address, separated by two
  // spaces. The kind is the second group, which the loop below collects.
  const std::regex entry(R"((\d{4}-\d\d-\d\dT[0-9:.]+Z)  (\w+)  ada@localhost\n)");
  std::vector<std::string> kinds;
  for (auto it = std::sregex_iterator(listing.begin(), listing.end(), entry);
       it != std::sregex_iterator(); ++it) {
    kinds.push_back((*it)[2]);
  }
  // The reverse of the order in which they were sent.
  EXPECT_EQ(kinds, (std::vector<std::string>{"other", "feature", "bug"})) << listing;
  // The outer spaces are gone, while the inner line break stays. Each line is indented by four
  // spaces, so text in a message cannot pass for the head line of another entry.
  EXPECT_NE(listing.find("    The sidebar flickers\n    when I resize.\n"), std::string::npos);
  // The escape byte is printed as the four visible characters \x1b. Written raw, it would let a
  // message change the colours or content of the terminal that shows the list.
  EXPECT_NE(listing.find("    Dark \\x1b[31mred\\x1b[0m theme please\n"), std::string::npos);
  EXPECT_EQ(listing.find('\x1b'), std::string::npos);
  EXPECT_NE(listing.find("    " + longest + "\n"), std::string::npos);
}

TEST_F(ConnectorsAndFeedback, NoFeedbackAnswers503AndStoresNothing) {
  // Stops the server that SetUp() started before another one opens the same directory.
  server_.reset();
  start({"--no-feedback"});
  const std::string token = signIn("ada@localhost");
  HttpResponse response =
      call("POST", "/feedback", token, R"({"message":"hello","kind":"feature"})");
  // The request is signed in and well formed, so the switch is the one reason left to refuse it.
  EXPECT_EQ(response.status, 503);
  EXPECT_EQ(response.json()["code"], "FEEDBACK_UNAVAILABLE");
  int exit_code = -1;
  EXPECT_EQ(runFeedbackList(data_.path(), exit_code), "No feedback yet.\n");
}

TEST(FeedbackOption, NoFeedbackIsAFlagWithoutValue) {
  const server::ServeEnvironment env{"/xdg", "/h", std::nullopt, "/x"};
  EXPECT_TRUE(server::parseServeOptions({"--port", "0"}, env).options->feedback_enabled);
  // The flag stands before another option on purpose. If it took a value, it would swallow
  // "--port"; port 0 at the end shows that the pair was still read together.
  auto parsed = server::parseServeOptions({"--no-feedback", "--port", "0"}, env);
  ASSERT_TRUE(parsed.options) << parsed.error;
  EXPECT_FALSE(parsed.options->feedback_enabled);
  EXPECT_EQ(parsed.options->port, 0);
}

TEST(FeedbackList, AMissingDataDirectoryIsAnError) {
  TempDir dir;
  int exit_code = -1;
  // The temporary directory exists but this child does not. That must fail with status 1, unlike
  // an existing directory without feedback, which lists nothing and exits with 0.
  const std::string out = runFeedbackList(dir.path() / "nothing", exit_code);
  EXPECT_EQ(exit_code, 1);
  EXPECT_NE(out.find("no data in"), std::string::npos);
}

}  // namespace
}  // namespace lumenary::testing
