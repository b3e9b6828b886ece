// The real agent on a temporary HOME against a small local HTTP service that
// records what it is sent: the token wait, registration, both session
// formats synced once, appended turns sent as an update, an outage survived
// without loss, a replaced token used at once, kill -9 mid-upload, and the
// `--status` answers that follow from the agent's report.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "agent_harness.h"
#include "loopback_server.h"
#include "process.h"

namespace lumenary::watch {
namespace {

using nlohmann::json;

// Runs the agent against an HTTP service living in the test process, so that requests can be
// inspected and answers changed while the agent works. The service's thread parses each request,
// records it if the answer is to be 200, and replies. The test thread steers it through two
// atomics and reads copies of the record under a mutex. Tests write session files and credentials,
// start the agent, and wait for requests or for the agent's report.
struct Request {
  std::string path;
  std::string authorization;
  json body;
};

// Records what the agent sends and answers with `status` ("Connection: close").
class RecordingService {
 public:
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
  // Any value but 200 refuses requests and also keeps them out of the record, so a test that
  // counts requests counts accepted ones. It is atomic because the test changes it while the
  // service's thread reads it.
  std::atomic<int> status{200};
  std::atomic<bool> hold_ingest{false};  // store ingest requests but answer none while set

  // An empty path selects every request. The result is a copy in order of arrival, so a test can
  // examine it while the service goes on recording.
  std::vector<Request> requests(const std::string& path = {}) {
    std::lock_guard lock(mutex_);
    std::vector<Request> out;
    for (const Request& r : requests_)
      if (path.empty() || r.path == path) out.push_back(r);
    return out;
  }

 private:
  void handle(int fd) {
    const std::string data = testing::read_http_request(fd);
    const auto header_end = data.find("\r\n\r\n");
    // Without the blank line that ends the headers the request is incomplete, as when the client
    // was killed while sending, and it is dropped without a record or an answer.
    if (header_end == std::string::npos) return;
    Request request;
    const auto space = data.find(' ');
    // In "POST /devices/register HTTP/1.1" the spaces are at 4 and 22, so the path is the 22 - 4 -
    // 1 = 17 characters from position 5.
    request.path = data.substr(space + 1, data.find(' ', space + 1) - space - 1);
    // The match must lie before the end of the headers, or the same words in a session's text
    // could pass for the header. The 15 below is the length of the searched text.
    const auto auth = data.find("Authorization: ");
    if (auth != std::string::npos && auth < header_end)
      request.authorization = data.substr(auth + 15, data.find("\r\n", auth) - auth - 15);
    // With exceptions off, a body that is not JSON becomes a discarded value; a throw here would
    // hit the service's thread.
    request.body = json::parse(data.substr(header_end + 4), nullptr, false);
    // The flag is read once, so recording the request and losing its answer follow from the same
    // decision even if the test clears the flag in between. A held request is recorded whatever
    // the status says.
    const bool held = request.path == "/ingest/sessions" && hold_ingest;
    const int code = held ? 200 : status.load();
    if (code == 200) {
      // The lock ends with this block. Kept during the hold below, it would block requests(),
      // which the test polls at that very time.
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    // This waits as long as the flag is set, so a test that sets it must clear it again.
    if (held) {
      while (hold_ingest) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      return;  // the answer is lost
    }
    const std::string body = code == 200 ? "{}" : "{\"error\":\"refused\"}";
    testing::send_text(fd, "HTTP/1.1 " + std::to_string(code) +
                               " X\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
                               body);
  }

  std::mutex mutex_;
  std::vector<Request> requests_;
  // Being last, it is built when the mutex, the list and the flags already exist, and is destroyed
  // before them.
  testing::LoopbackServer server_{
      [this](int fd) { handle(fd); }};  // last: its thread uses the rest
};

class AgentSyncTest : public ::testing::Test {
 protected:
  // Every test starts with the same two stores: a Claude Code file with two turns around a
  // malformed line, and a Codex file with one turn. Hence the 2 uploads, 3 distinct turns and 1
  // skipped line expected further down.
  void SetUp() override {
    claude_file_ = home_ / ".claude/projects/-home-me-app/cc-1.jsonl";
    std::filesystem::create_directories(claude_file_.parent_path());
    std::ofstream(claude_file_) << claude_line("user", "Always run the tests first.")
                                << "{broken line\n"
                                << claude_line("assistant", "Will do.");
    const auto codex = home_ / ".codex/sessions/2026/12/01/rollout-2026-12-01T10-00-00-cx-1.jsonl";
    std::filesystem::create_directories(codex.parent_path());
    std::ofstream(codex)
        << R"({"timestamp":"2026-12-01T10:00:00Z","type":"session_meta","payload":{"id":"cx-1","cwd":"/home/me"}})"
        << "\n"
        << R"({"timestamp":"2026-12-01T10:00:01Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"Never push to main."}]}})"
        << "\n";
  }
  // This also runs after a failed ASSERT, so no agent outlives its test, whether it was started
  // directly or by an install.
  void TearDown() override {
    agent_.stop(SIGKILL);
    // An agent started through --install is not our child; end it only while
    // that pid is still a lumenary-watch.
    if (detached_ > 0 &&
        read_file("/proc/" + std::to_string(detached_) + "/cmdline").find("lumenary-watch") !=
            std::string::npos) {
      ::kill(detached_, SIGKILL);
    }
  }

  void write_token(const std::string& token) { agent_.write_credentials(service_.origin(), token); }
  std::vector<std::string> environment() const { return agent_.environment(); }
  void start_agent() { ASSERT_GT(agent_.start(), 0); }
  void stop_agent(int signal_number) { agent_.stop(signal_number); }
  std::optional<AgentReport> report() const { return agent_.report(); }
  // Distinct (session, turn offset) pairs the service received, and how many in all.
  std::pair<std::set<std::string>, std::size_t> received_turns() {
    std::set<std::string> distinct;
    std::size_t all = 0;
    for (const Request& r : service_.requests("/ingest/sessions")) {
      for (const json& session : r.body["sessions"]) {
        for (const json& turn : session["turns"]) {
          // A key looks like "cc-1@0:Always run the tests first." A turn sent twice adds one key
          // but raises the total by two, so a total above the number of keys means something was
          // repeated.
          distinct.insert(session["id"].get<std::string>() + "@" +
                          std::to_string(turn["offset"].get<std::uint64_t>()) + ":" +
                          turn["text"].get<std::string>());
          ++all;
        }
      }
    }
    return {distinct, all};
  }

  RecordingService service_;
  AgentHome agent_;
  // Must stay declared after agent_, whose path it refers to.
  const std::filesystem::path& home_ = agent_.path();
  std::filesystem::path claude_file_;
  pid_t detached_ = -1;
};

TEST_F(AgentSyncTest, WaitsForItsTokenThenSyncsEachSessionOnceAndAppendsAsUpdates) {
  start_agent();
  ASSERT_TRUE(eventually([&] { return report() && report()->state == "waiting"; }));
  EXPECT_TRUE(service_.requests().empty()) << "no request without a token";

  write_token("tok-1");
  // The counts below are read without further waiting, so they rely on the heartbeat coming after
  // the registration and both uploads.
  ASSERT_TRUE(eventually([&] { return !service_.requests("/devices/heartbeat").empty(); }));
  const auto registrations = service_.requests("/devices/register");
  ASSERT_EQ(registrations.size(), 1u);
  EXPECT_EQ(registrations[0].authorization, "Bearer tok-1");
  EXPECT_EQ(registrations[0].body["platform"], "linux");
  // The default makes a missing field fail the check like an empty one.
  EXPECT_FALSE(registrations[0].body.value("install_id", "").empty());
  EXPECT_FALSE(registrations[0].body.value("name", "").empty());

  auto ingests = service_.requests("/ingest/sessions");
  ASSERT_EQ(ingests.size(), 2u);
  std::map<std::string, json> by_source;
  // Keyed by source because the order in which the two sources are sent is not fixed here.
  for (const Request& r : ingests) by_source[r.body["source"]] = r.body["sessions"][0];
  ASSERT_EQ(by_source.count("claude_code"), 1u);
  ASSERT_EQ(by_source.count("codex"), 1u);
  const json& claude = by_source["claude_code"];
  EXPECT_EQ(claude["id"], "cc-1");
  EXPECT_EQ(claude["update"], false);
  // The malformed line between the two turns is left out and does not stop the reading of what
  // follows.
  ASSERT_EQ(claude["turns"].size(), 2u);
  EXPECT_EQ(claude["turns"][0]["text"], "Always run the tests first.");
  EXPECT_EQ(claude["turns"][0]["timestamp"], "2026-12-01T10:00:00Z");
  EXPECT_EQ(claude["turns"][1]["role"], "assistant");
  EXPECT_EQ(by_source["codex"]["id"], "cx-1");
  EXPECT_EQ(by_source["codex"]["turns"][0]["text"], "Never push to main.");
  EXPECT_EQ(by_source["codex"].dump().find("/home/me"), std::string::npos)
      << "no environment leaves the machine";
  // The report reaches the disk separately from the requests, so it needs a wait of its own.
  ASSERT_TRUE(eventually([&] { return report() && report()->state == "idle"; }));
  EXPECT_EQ(report()->skipped_lines, 1);
  EXPECT_EQ(report()->last_contact_ok, true);
  EXPECT_EQ(read_file(home_ / "agent.log").find("tok-1"), std::string::npos) << "never a token";
  EXPECT_EQ(read_file(home_ / ".state/lumenary-watch/status.json").find("tok-1"),
            std::string::npos);

  // Appended turns go out alone, as an update of the same session.
  std::ofstream(claude_file_, std::ios::app) << claude_line("user", "And lint too.");
  ASSERT_TRUE(eventually([&] { return service_.requests("/ingest/sessions").size() == 3; }));
  // Requests are kept in order of arrival, so index 2 is the upload after the first two.
  const json update = service_.requests("/ingest/sessions")[2].body["sessions"][0];
  EXPECT_EQ(update["id"], "cc-1");
  EXPECT_EQ(update["update"], true);
  ASSERT_EQ(update["turns"].size(), 1u);
  EXPECT_EQ(update["turns"][0]["text"], "And lint too.");

  // A restart re-sends nothing; a store created later is picked up.
  stop_agent(SIGTERM);
  // Stopping waits for the process to end, so the old agent can no longer raise this count.
  const std::size_t before = service_.requests("/ingest/sessions").size();
  start_agent();
  const auto later = home_ / ".claude/projects/-new/cc-2.jsonl";
  std::filesystem::create_directories(later.parent_path());
  std::ofstream(later) << claude_line("user", "Second project.");
  ASSERT_TRUE(
      eventually([&] { return service_.requests("/ingest/sessions").size() == before + 1; }));
  // The wait above ends at the first new upload. The pause gives a wrongly repeated one time to
  // arrive before the count is checked again.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(service_.requests("/ingest/sessions").size(), before + 1);
  EXPECT_EQ(service_.requests("/ingest/sessions").back().body["sessions"][0]["turns"][0]["text"],
            "Second project.");
}

TEST_F(AgentSyncTest, AnOutageQueuesWorkAndANewTokenIsUsedAtOnce) {
  // Set before the agent starts, so that its very first contact fails.
  service_.status = 503;
  write_token("tok-old");
  start_agent();
  ASSERT_TRUE(eventually([&] { return report() && report()->state == "error"; }));
  EXPECT_NE(report()->last_error.find("HTTP 503"), std::string::npos) << report()->last_error;
  EXPECT_EQ(report()->last_contact_ok, false);

  service_.status = 200;  // back: the backoff's next try sends everything
  ASSERT_TRUE(eventually([&] { return service_.requests("/ingest/sessions").size() == 2; }));
  // Refused requests are not recorded, so index 0 is the first accepted upload.
  EXPECT_EQ(service_.requests("/ingest/sessions")[0].authorization, "Bearer tok-old");

  write_token("tok-new");
  // The append comes after the token change, so there is new work that must go out under the new
  // token.
  std::ofstream(claude_file_, std::ios::app) << claude_line("user", "After the new token.");
  ASSERT_TRUE(eventually([&] { return service_.requests("/ingest/sessions").size() == 3; }));
  EXPECT_EQ(service_.requests("/ingest/sessions")[2].authorization, "Bearer tok-new");
  // The last registration carries the new token, so a replaced token also makes the agent register
  // again.
  EXPECT_EQ(service_.requests("/devices/register").back().authorization, "Bearer tok-new");
}

TEST_F(AgentSyncTest, KilledMidUploadLosesAndDuplicatesNothing) {
  write_token("tok");
  // Must be set before the start, so that the first upload is the one left without an answer.
  service_.hold_ingest = true;
  start_agent();
  ASSERT_TRUE(eventually([&] { return service_.requests("/ingest/sessions").size() == 1; }));
  stop_agent(SIGKILL);
  // Cleared only after the kill, so the first agent stays without an answer, and before the
  // restart, or the second agent's uploads would be held as well.
  service_.hold_ingest = false;
  start_agent();
  ASSERT_TRUE(eventually([&] { return report() && report()->state == "idle"; }));
  // The unacknowledged upload is sent again with the same turn keys (session
  // id and line offset), so the service stores each turn once; nothing is lost.
  const auto [distinct, all] = received_turns();
  EXPECT_EQ(distinct.size(), 3u);  // two Claude Code turns and one Codex turn
  // Without a repeat the total would be 3 like the number of keys, and the test would not have
  // covered a resend.
  EXPECT_GT(all, distinct.size()) << "the held upload was repeated";
  const std::size_t uploads = service_.requests("/ingest/sessions").size();
  stop_agent(SIGTERM);
  start_agent();
  // That nothing is sent cannot be polled for, so the test allows a fixed second in which a wrong
  // upload would show.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(service_.requests("/ingest/sessions").size(), uploads)
      << "acknowledged work stays sent";
}

// --status against the agent's report: alive and healthy, alive but refused.
TEST_F(AgentSyncTest, StatusSaysRunningOnlyWhileTheServiceAcceptsTheAgent) {
  // Each call runs the binary afresh in the agent's environment, so the answer comes from the
  // files on disk and the state of the process, not from anything kept between calls.
  auto status = [&] {
    std::vector<std::string> argv = environment();
    argv.insert(argv.end(), {LUMENARY_WATCH_BINARY, "watch", "--status"});
    return run_process(argv).output;
  };
  EXPECT_EQ(status(), "watch agent: not-installed\n");
  // Set before the install, because installing also starts the agent at once.
  service_.status = 401;
  write_token("revoked");
  // This environment names a systemctl that does not exist, so the install takes the autostart
  // route and starts the agent itself.
  std::vector<std::string> install = environment();
  install.insert(install.end(), {LUMENARY_WATCH_BINARY, "watch", "--install"});
  ASSERT_EQ(run_process(install).exit_code, 0);
  ASSERT_TRUE(eventually([&] { return report() && report()->state == "error"; }));
  // The install started this agent, so its pid is known only from the report; TearDown needs it to
  // end the process.
  detached_ = report()->pid;
  // Still in its first minute: given the benefit of the doubt.
  EXPECT_EQ(status().substr(0, 21), "watch agent: running\n");

  // Its first minute long past: the refused token makes it merely installed.
  const auto path = home_ / ".state/lumenary-watch/status.json";
  struct Case {
    std::optional<bool> contact;
    const char* expected;
  } cases[] = {
      {false,
       "watch agent: installed\nsync: error: The service refused the agent's token (HTTP 401)\n"},
      {true,
       "watch agent: running\nsync: error: The service refused the agent's token (HTTP 401)\n"},
  };
  for (const Case& c : cases) {
    AgentReport aged = *report();
    // An hour is far beyond the first minute's grace, so the last contact alone decides between
    // installed and running, while the sync line shows the stored error in both cases.
    aged.started_at -= 3600;
    aged.last_contact_ok = c.contact;
    // A false result means the report was written.
    ASSERT_FALSE(write_report(path, aged));
    EXPECT_EQ(status(), c.expected);
  }
  const int pid = report()->pid;
  ::kill(pid, SIGTERM);
  // Signal 0 delivers nothing and only tests whether the pid exists. Waiting for a child would not
  // work, as this agent is not a child of the test.
  ASSERT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }));
  // The entry on disk outlives the process, so the answer falls to installed and not to
  // not-installed.
  EXPECT_EQ(status().substr(0, 23), "watch agent: installed\n");
  std::vector<std::string> uninstall = environment();
  uninstall.insert(uninstall.end(), {LUMENARY_WATCH_BINARY, "watch", "--uninstall"});
  run_process(uninstall);
}

}  // namespace
}  // namespace lumenary::watch
