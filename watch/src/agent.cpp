// The agent: waits for its token, registers this machine, and sends every new
// or grown coding-agent session to the service. It sleeps in poll() on
// inotify (session stores, the credential file), a signalfd for SIGTERM and
// SIGINT, and a time-out for the heartbeat or the next retry; it never spins.
#include <curl/curl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>

#include "agent_config.h"
#include "agent_status.h"
#include "file_util.h"
#include "session_ledger.h"
#include "watch_service.h"

namespace lumenary::watch {

namespace {

using nlohmann::json;

constexpr const char* kDefaultOrigin = "http://127.0.0.1:3847";
constexpr std::int64_t kHeartbeatSeconds = 300;
constexpr std::int64_t kMaxBackoffSeconds = 300;

void log_line(const std::string& text) {
  std::fprintf(stderr, "lumenary-watch agent: %s\n", text.c_str());
  std::fflush(stderr);
}

struct HttpAnswer {
  long status = 0;  // 0: no answer
  std::string body;
  std::string error;
  bool ok() const { return status >= 200 && status < 300; }
};

// Write callback for libcurl, which may deliver one body in several chunks, hence the append.
// Returning any number other than the bytes received would make libcurl abort the transfer.
size_t collect_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Names the agent to the service. An agent started by a test run also carries
// the run's marker, so the run can tell its own agents from a user's.
std::string user_agent() {
  std::string agent = "lumenary-watch";
  if (const char* run = std::getenv("LUMENARY_TEST_RUN_ID"); run != nullptr && *run != '\0')
    agent += std::string(" test-run/") + run;
  return agent;
}

// Sends one POST and waits for the answer. An HTTP error such as 500 still completes with CURLE_OK
// and fills in status and body; status stays 0 only when the request itself failed, which is how
// describe_failure tells an unreachable service from a refusal.
HttpAnswer post_json(const std::string& url, const std::string& token, const std::string& body) {
  HttpAnswer answer;
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return {0, {}, "could not start an HTTP request"};
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Content-Type: application/json");
  headers = curl_slist_append(headers, ("Authorization: Bearer " + token).c_str());
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const std::string agent = user_agent();
  curl_easy_setopt(curl, CURLOPT_USERAGENT, agent.c_str());
  // libcurl does not copy these bytes, nor the header list or the error buffer, so all of them
  // must outlive curl_easy_perform. The explicit size saves it from measuring the body with
  // strlen.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  // Keeps libcurl from using signals for its time-outs.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  // The origin is configurable text, so other schemes libcurl knows, such as file, are ruled out.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode code = curl_easy_perform(curl);
  if (code == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  } else {
    // libcurl does not fill the error buffer for every failure; the generic text for the code
    // stands in when it is empty.
    answer.error = *error ? error : curl_easy_strerror(code);
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return answer;
}

std::string describe_failure(const HttpAnswer& answer) {
  if (answer.status == 0) return "The service could not be reached: " + answer.error;
  if (answer.status == 401 || answer.status == 403)
    return "The service refused the agent's token (HTTP " + std::to_string(answer.status) + ")";
  // With exceptions turned off, a body that is not JSON, such as an HTML error page, parses to a
  // discarded value. is_object() is then false and the message carries the status alone.
  const json body = json::parse(answer.body, nullptr, false);
  if (body.is_object() && body.contains("error") && body["error"].is_string())
    return "The service answered HTTP " + std::to_string(answer.status) + ": " +
           body["error"].get<std::string>();
  return "The service answered HTTP " + std::to_string(answer.status);
}

// A missing or unreadable file gives an empty string, the same as an empty first line; the callers
// treat both as "no value".
std::string read_line_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return std::string(trim_white_space(line));
}

// A random id made once per install and kept in the agent's state directory.
std::string install_id(const std::filesystem::path& state_dir) {
  const auto path = state_dir / "install-id";
  std::string id = read_line_file(path);
  if (!id.empty()) return id;
  std::random_device random;
  char text[40];
  // Four 32-bit values at eight hex digits each make 32 characters, which fit the buffer of 40
  // with the terminator.
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(), random());
  id = text;
  std::error_code error;
  std::filesystem::create_directories(state_dir, error);
  if (auto problem = replace_file_atomically(path, id + "\n", 0600))
    log_line("could not keep the install id: " + *problem);
  // The id is returned even when it could not be saved. This run then works with it, and the next
  // start makes a different one.
  return id;
}

json device_description(const std::string& id) {
  // Zeroed, and filled to one byte less than its size, so the name is terminated even if the host
  // name is cut off.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  json device = {{"install_id", id}, {"name", std::string(host)}, {"platform", "linux"}};
  const std::string model = read_line_file("/sys/devices/virtual/dmi/id/product_name");
  if (!model.empty()) device["model"] = model;
  return device;
}

// Room left in the service's 1 MB request for the envelope and the session id.
constexpr std::size_t kMaxPartBytes = 768 * 1024;

json session_body(const std::string& session_id, const UploadPart& part) {
  json turns = json::array();
  for (const Turn& turn : part.turns) {
    json item = {{"role", turn.role}, {"text", turn.text}, {"offset", turn.offset}};
    if (!turn.timestamp.empty()) item["timestamp"] = turn.timestamp;
    turns.push_back(std::move(item));
  }
  return {{"id", session_id},
          {"update", part.update},
          {"replace", part.replace},
          {"turns", std::move(turns)}};
}

// Runs everything on one thread, so its fields need no locking. The ledger holds how far each
// session file has been sent, and report_ is changed in memory until publish() writes it out. The
// environment is held by reference and must outlive the agent.
class Agent {
 public:
  explicit Agent(const WatchEnvironment& environment)
      : environment_(environment),
        credentials_(environment.credential_path()),
        ledger_(environment.agent_state_dir() / "offsets.json") {}

  int run();

 private:
  void publish() {
    if (auto problem = write_report(environment_.report_path(), report_))
      log_line("could not write the status file: " + *problem);
  }
  std::string origin() const {
    std::string url = credentials_.credentials().memory_url;
    if (url.empty()) url = agent_memory_url(environment_).value_or("");
    if (url.empty()) url = kDefaultOrigin;
    while (!url.empty() && url.back() == '/') url.pop_back();
    return url;
  }
  void refresh_watches();
  bool contact(const std::string& path, const json& body, HttpAnswer* answer = nullptr);
  bool sync_once();

  const WatchEnvironment& environment_;
  CredentialFile credentials_;
  SessionLedger ledger_;
  AgentReport report_;
  int inotify_ = -1;
  std::map<std::string, int> watches_;
  bool registered_ = false;
  std::string install_id_;
};

// Called on every pass of the loop, so a store directory created while the agent runs gets its
// watch on a later pass. A directory that could not be watched is not recorded and is tried again.
void Agent::refresh_watches() {
  const auto& home = environment_.home;
  for (const auto& dir : session_directories(home)) {
    if (watches_.count(dir.string())) continue;
    // Above the stores only a new directory matters, not every write in HOME.
    const bool parent = dir == home || dir == home / ".claude" || dir == home / ".codex";
    const uint32_t mask = parent ? IN_CREATE | IN_MOVED_TO
                                 : IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_ATTRIB;
    const int wd = inotify_add_watch(inotify_, dir.c_str(), mask);
    if (wd >= 0) watches_[dir.string()] = wd;
  }
}

// Posts to the service and records the outcome in report_. It does not write the status file; the
// caller publishes when its state and detail are set too.
bool Agent::contact(const std::string& path, const json& body, HttpAnswer* out) {
  HttpAnswer answer = post_json(origin() + path, credentials_.credentials().token, body.dump());
  report_.last_contact_at = unix_now();
  report_.last_contact_ok = answer.ok();
  if (!answer.ok()) {
    report_.last_error = describe_failure(answer);
    log_line(path + ": " + report_.last_error);
  } else {
    report_.last_error.clear();
  }
  // Moved out last, because describe_failure above still reads the answer.
  if (out) *out = std::move(answer);
  return report_.last_contact_ok.value();
}

// One pass: register, send every pending session, heartbeat. False on a failure.
bool Agent::sync_once() {
  // Stays registered across passes until run() clears the flag, on changed credentials or a
  // heartbeat answered with 404.
  if (!registered_) {
    if (!contact("/devices/register", device_description(install_id_))) return false;
    registered_ = true;
  }
  std::vector<PendingSession> pending;
  for (const SessionFile& file : discover_session_files(environment_.home)) {
    if (auto session = pending_session(file, ledger_)) pending.push_back(std::move(*session));
  }
  report_.queued_sessions = static_cast<std::int64_t>(pending.size());
  if (!pending.empty()) {
    report_.state = "syncing";
    report_.detail = "Sending " + std::to_string(pending.size()) + " session(s)";
    publish();
  }
  for (PendingSession& session : pending) {
    // These values are copied first because the session is moved into upload_parts below, yet they
    // are needed during and after the loop.
    const SessionFile file = session.file;
    const std::string session_id = session.session_id;
    const std::int64_t skipped = session.skipped_lines;
    const bool has_turns = !session.turns.empty();
    for (const UploadPart& part : upload_parts(std::move(session), kMaxPartBytes)) {
      // A part without turns has nothing to send, but its offset is still recorded below.
      if (!part.turns.empty()) {
        const json body = {{"source", source_name(file.format)},
                           {"device", install_id_},
                           {"sessions", json::array({session_body(session_id, part)})}};
        if (!contact("/ingest/sessions", body)) return false;
      }
      // Recorded only after the service accepted the part. If the second of three parts fails, the
      // ledger keeps the first part's offset. A crash between the answer and the save leaves the
      // older offset, so the order favours sending twice over losing turns.
      ledger_.set(file.path, {part.next_offset, session_id});
      if (auto problem = ledger_.save()) {
        report_.last_error = "Could not save the sync offsets: " + *problem;
        return false;
      }
    }
    // Counts sessions, not parts, and leaves out those that only moved their offset.
    if (has_turns) {
      ++report_.sessions_synced;
      report_.last_sync_at = unix_now();
    }
    report_.skipped_lines += skipped;
    --report_.queued_sessions;
  }
  return true;
}

int Agent::run() {
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // The signals must be blocked, or their default action would end the process before signalfd
  // could report them. Doing this before libcurl starts lets any later thread inherit the mask.
  sigprocmask(SIG_BLOCK, &stop_signals, nullptr);
  const int signals = signalfd(-1, &stop_signals, SFD_CLOEXEC);
  // Non-blocking because the loops below read until nothing is left; a blocking descriptor would
  // hang there.
  inotify_ = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  curl_global_init(CURL_GLOBAL_DEFAULT);

  report_.pid = ::getpid();
  report_.started_at = unix_now();
  publish();
  install_id_ = install_id(environment_.agent_state_dir());
  ledger_.load();
  log_line("started (pid " + std::to_string(report_.pid) + "), memory origin: " + origin());

  // A retry_at of 0 means no retry is waiting. With work_pending true at the start, the first pass
  // that has a token syncs at once.
  std::int64_t backoff = 1, retry_at = 0, next_heartbeat = 0;
  bool work_pending = true;
  for (;;) {
    refresh_watches();
    if (credentials_.refresh()) {
      // A new token or origin: register again and retry at once.
      registered_ = false;
      backoff = 1;
      retry_at = 0;
      work_pending = true;
      log_line(credentials_.credentials().token.empty()
                   ? "no token in " + credentials_.path().string()
                   : "credentials read; origin " + origin());
    }
    // Without a token the time-out stays -1: there is nothing to retry or report, so only a file
    // event or a stop signal ends the sleep.
    int timeout_ms = -1;
    const std::int64_t now = unix_now();
    if (credentials_.credentials().token.empty()) {
      report_.state = "waiting";
      report_.detail = "Waiting for a token in " + credentials_.path().string();
      publish();
    } else if (now >= retry_at && (work_pending || now >= next_heartbeat)) {
      // Reached only once any back-off is over. File events during a back-off just set
      // work_pending and do not bring the retry forward. The status here stays 0 when sync_once
      // fails, because the heartbeat is then not sent.
      HttpAnswer heartbeat;
      const bool ok =
          sync_once() && contact("/devices/heartbeat", {{"install_id", install_id_}}, &heartbeat);
      if (heartbeat.status == 404) registered_ = false;  // unknown there: register again
      if (ok) {
        backoff = 1;
        retry_at = 0;
        // Files that change during the sync are not lost: their events are still queued on
        // inotify_ and make the poll below return at once.
        work_pending = false;
        next_heartbeat = unix_now() + kHeartbeatSeconds;
        report_.state = "idle";
        report_.detail = "Up to date";
      } else {
        retry_at = unix_now() + backoff;
        // Doubled after it is used, so successive failures wait 1, 2, 4 and so on up to 256
        // seconds, then 300 each time.
        backoff = std::min(backoff * 2, kMaxBackoffSeconds);
        report_.state = "error";
        report_.detail = "Retrying in " + std::to_string(retry_at - unix_now()) + " s";
      }
      publish();
    }
    if (!credentials_.credentials().token.empty()) {
      // A waiting retry takes precedence over the heartbeat time. A wake time 5 seconds ahead
      // gives 5050 ms, and one already past gives 50 ms, so the loop cannot spin on a zero
      // time-out.
      const std::int64_t wake = retry_at > 0 ? retry_at : next_heartbeat;
      timeout_ms = static_cast<int>(std::max<std::int64_t>(0, wake - unix_now()) * 1000 + 50);
    }
    pollfd fds[2] = {{signals, POLLIN, 0}, {inotify_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    // A signal that arrives during an upload stays pending in the signalfd and takes effect when
    // the sync returns to this point.
    if (ready > 0 && (fds[0].revents & POLLIN)) break;
    if (ready > 0 && (fds[1].revents & POLLIN)) {
      // The events are read only to empty the queue. Their contents do not matter, since sync_once
      // goes through all session files again.
      alignas(inotify_event) char buffer[8192];
      while (::read(inotify_, buffer, sizeof buffer) > 0) {
      }
      // Let a burst of writes settle before reading the files.
      ::poll(nullptr, 0, 200);
      // Takes the events that came in during the pause, which would otherwise cause one more pass
      // for the same burst.
      while (::read(inotify_, buffer, sizeof buffer) > 0) {
      }
      work_pending = true;
    }
  }
  log_line("stopped");
  curl_global_cleanup();
  return 0;
}

}  // namespace

// Records the pid before the loop starts; failing to do so is logged but does not stop the agent.
int run_agent(const WatchEnvironment& environment) {
  const auto pid_file = environment.state_dir() / "agent.pid";
  Agent agent(environment);
  std::error_code error;
  std::filesystem::create_directories(pid_file.parent_path(), error);
  if (auto problem = replace_file_atomically(pid_file, std::to_string(::getpid()) + "\n", 0600))
    log_line("cannot record its pid: " + *problem);
  const int code = agent.run();
  // Leave the pid file to a newer agent that may have replaced it.
  if (read_line_file(pid_file) == std::to_string(::getpid()))
    std::filesystem::remove(pid_file, error);
  return code;
}

}  // namespace lumenary::watch
