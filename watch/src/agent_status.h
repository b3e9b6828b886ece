// The agent's own report of how it is doing, written atomically to
// $XDG_STATE_HOME/lumenary-watch/status.json after every change and read by
// `lumenary-watch watch --status` and Settings. It never carries the token.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace lumenary::watch {

struct AgentReport {
  pid_t pid = 0;
  std::int64_t started_at = 0;  // Unix seconds
  // "waiting" (no token yet), "syncing", "idle" or "error".
  std::string state = "waiting";
  std::string detail;  // a sentence for people: what it waits for, the error
  // Outcome of the last exchange with the service; none before the first.
  std::optional<bool> last_contact_ok;
  std::int64_t last_contact_at = 0;
  std::int64_t last_sync_at = 0;  // last successful session upload
  std::string last_error;
  std::int64_t sessions_synced = 0;
  std::int64_t skipped_lines = 0;  // session lines that could not be read
  std::int64_t queued_sessions = 0;
};

std::string report_json(const AgentReport& report);
std::optional<AgentReport> parse_report(const std::string& text);

std::optional<std::string> write_report(const std::filesystem::path& path,
                                        const AgentReport& report);
std::optional<AgentReport> read_report(const std::filesystem::path& path);

// Within its first minute, or its last contact with the service succeeded.
bool report_healthy(const AgentReport& report, std::int64_t now);

// One line for `--status`, e.g. "sync: idle (last sync 2026-12-15T23:10:00Z)".
std::string report_line(const AgentReport& report);

std::int64_t unix_now();
std::string iso_time(std::int64_t unix_seconds);

}  // namespace lumenary::watch
