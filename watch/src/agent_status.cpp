/*
 * Turns the agent's report into the JSON status file and back, and derives a health verdict and a
 * one-line summary from it. write_report and read_report do the file access around report_json and
 * parse_report, so a field added to one of the latter two must be added to the other. Times are
 * whole Unix seconds, and 0 stands for "not yet" in the last-sync time.
 */
#include "agent_status.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "file_util.h"

namespace lumenary::watch {

using nlohmann::json;

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

std::string iso_time(std::int64_t unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string report_json(const AgentReport& report) {
  // last_contact_ok is written as null until the first contact, which keeps "not tried" apart from
  // "failed".
  json out = {{"pid", report.pid},
              {"started_at", report.started_at},
              {"state", report.state},
              {"detail", report.detail},
              {"last_contact_ok", report.last_contact_ok ? json(*report.last_contact_ok) : json()},
              {"last_contact_at", report.last_contact_at},
              {"last_sync_at", report.last_sync_at},
              {"last_error", report.last_error},
              {"sessions_synced", report.sessions_synced},
              {"skipped_lines", report.skipped_lines},
              {"queued_sessions", report.queued_sessions}};
  return out.dump(2) + "\n";
}

std::optional<AgentReport> parse_report(const std::string& text) {
  // Malformed text gives a discarded value instead of an exception, and so ends in nullopt.
  const json in = json::parse(text, nullptr, false);
  if (!in.is_object()) return std::nullopt;
  AgentReport report;
  report.pid = in.value("pid", 0);
  report.started_at = in.value("started_at", std::int64_t{0});
  // Missing keys take defaults, so a shorter report still parses; one without a state reads as
  // "error".
  report.state = in.value("state", std::string("error"));
  report.detail = in.value("detail", std::string());
  if (in.contains("last_contact_ok") && in["last_contact_ok"].is_boolean()) {
    // Null or absent leaves the optional empty, matching what report_json writes.
    report.last_contact_ok = in["last_contact_ok"].get<bool>();
  }
  report.last_contact_at = in.value("last_contact_at", std::int64_t{0});
  report.last_sync_at = in.value("last_sync_at", std::int64_t{0});
  report.last_error = in.value("last_error", std::string());
  report.sessions_synced = in.value("sessions_synced", std::int64_t{0});
  report.skipped_lines = in.value("skipped_lines", std::int64_t{0});
  report.queued_sessions = in.value("queued_sessions", std::int64_t{0});
  return report;
}

std::optional<std::string> write_report(const std::filesystem::path& path,
                                        const AgentReport& report) {
  std::error_code error;
  std::filesystem::create_directories(path.parent_path(), error);
  return replace_file_atomically(path, report_json(report), 0600);
}

std::optional<AgentReport> read_report(const std::filesystem::path& path) {
  auto bytes = read_file_bytes(path);
  if (auto* text = std::get_if<std::string>(&bytes)) return parse_report(*text);
  return std::nullopt;
}

// A successful last contact counts as healthy however old it is. Otherwise a new agent has 60
// seconds of grace: started at 1000, it is healthy at 1059 and not at 1060.
bool report_healthy(const AgentReport& report, std::int64_t now) {
  if (report.last_contact_ok.value_or(false)) return true;
  return now - report.started_at < 60;
}

std::string report_line(const AgentReport& report) {
  std::string line = "sync: ";
  if (report.state == "waiting") {
    line += "waiting for a token";
  } else if (report.state == "error") {
    // Prefers the cause of the failure; detail, such as the retry delay, is used when no error
    // text was recorded.
    line += "error: " + (report.last_error.empty() ? report.detail : report.last_error);
  } else {
    line += report.state;
  }
  // An idle report with last_sync_at 86400 reads "sync: idle (last sync 1970-01-02T00:00:00Z)".
  if (report.last_sync_at > 0) line += " (last sync " + iso_time(report.last_sync_at) + ")";
  return line + "\n";
}

}  // namespace lumenary::watch
