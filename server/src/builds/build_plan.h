// A build: long-running work that a reply starts through a `spawn_worker`
// tool call. This header holds the pure part — what a build is, the scripted
// steps a demo worker plays, and the state machine that turns each step into
// the records of the build's work-event stream. No I/O, no clock of its own:
// the engine (build_engine.h) drives it and the store persists what it says.
//
// States: running → shipped | noop | error, or stalled when the worker stops
// making progress (watchdog), is interrupted, or the server stopped under it.
// A build that left "running" never changes again.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace lumenary::server {

// What a reply asks for when it starts a build; made by the demo model.
struct BuildLaunch {
  std::string build_id;
  std::string scenario;  // "ship", "fail", "stall" or "noop"
  std::string title;     // the task's title
};

struct BuildUsage {
  int64_t input = 0;
  int64_t output = 0;
  int64_t cache_read = 0;
  int64_t cache_write = 0;
  double cost_usd = 0;
};

struct BuildRecord {
  std::string id;
  std::string user_id;
  std::optional<std::string> chat_thread_id;  // none for anonymous conversations
  std::string scenario;
  std::string identifier;  // short task id, "DEMO-101"
  std::string title;
  std::string seeded_intent;
  std::string status = "running";
  std::string phase = "planning";
  BuildUsage usage;
  std::vector<std::string> pr_urls;
  std::optional<nlohmann::json> steerer;  // {approve, summary}
  std::optional<std::string> error;
  int64_t started_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> ended_at;
  int64_t steps_done = 0;  // plan steps already played
};

bool isTerminalBuildStatus(const std::string& status);

// One step of a worker's script. A step may move the phase, adds one trace
// entry, and counts the tokens it used. The last step of a plan that ends on
// its own carries the outcome.
struct BuildStep {
  std::optional<std::string> phase;
  std::string actor;  // "worker", "steerer", "memory", "system"
  std::string kind;   // the agent-thread entry type: "tool_call", "message", "memory"
  std::string title;
  std::string body;
  int64_t input_tokens = 0;
  int64_t output_tokens = 0;
  int64_t cache_read_tokens = 0;
  // Set on the reviewer's step: its verdict, with the body as its summary.
  std::optional<bool> approve;
  // Set on the final step: "shipped", "noop" or "error".
  std::optional<std::string> outcome;
};

// A plan that runs out of steps without an outcome has gone quiet: the
// engine's watchdog then declares it stalled.
std::vector<BuildStep> buildPlan(const BuildLaunch& launch, const std::string& identifier);

// One record of the work-event stream, as stored and sent: {"type":"status",
// "status":{…}} or {"type":"trace","event":{…}}.
struct BuildEvent {
  std::string type;
  nlohmann::json record;
};

// What the owner is told when a build ends.
struct BuildNotice {
  std::string kind;  // "build_done", "build_error", "build_stalled"
  std::string title;
  std::string body;
};

// The WorkStatus the stream and the thread report for a build.
nlohmann::json workStatusJson(const BuildRecord& build);

// Moves a build through its plan. Every call returns the records to append,
// in order, with `seq` numbers continuing from `next_seq`; a terminal move
// also yields the notice. Refuses (returns nothing) once the build has ended.
class BuildMachine {
 public:
  BuildMachine(BuildRecord& build, int64_t next_seq) : build_(build), next_seq_(next_seq) {}

  // The first records of a new build: its running status and the seed trace.
  std::vector<BuildEvent> begin(int64_t now);
  // Plays one plan step.
  std::vector<BuildEvent> apply(const BuildStep& step, int64_t now);
  // Ends the build as stalled with a reason shown in the trace and the notice.
  std::vector<BuildEvent> stall(const std::string& trace_title, const std::string& notice_body,
                                int64_t now);

  const std::optional<BuildNotice>& notice() const { return notice_; }

 private:
  BuildEvent trace(const std::string& actor, const std::string& kind, const std::string& title,
                   const std::string& body, int64_t now);
  BuildEvent status();
  void finish(const std::string& status, int64_t now);

  BuildRecord& build_;
  int64_t next_seq_;
  std::optional<BuildNotice> notice_;
};

// Demo pricing of the worker's tokens (US dollars per token).
double workerCost(int64_t input, int64_t output);

}  // namespace lumenary::server
