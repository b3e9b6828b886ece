/*
 * Scripts the demo builds and holds the state machine that turns script steps into records.
 * buildPlan picks a fixed list of steps by scenario; BuildMachine then applies them one at a time
 * to a build, adding up usage, moving the phase and returning the trace and status events to save.
 * begin opens a build, and either a step with an outcome or stall closes it through finish. After
 * that, apply and stall return no events, and the notice left behind tells the caller what to
 * report.
 */
#include "builds/build_plan.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

constexpr double kInputPrice = 3.0 / 1e6;
constexpr double kOutputPrice = 15.0 / 1e6;

// An empty phase means the step stays in whatever phase the build is in.
BuildStep step(std::optional<std::string> phase, std::string actor, std::string kind,
               std::string title, std::string body, int64_t input, int64_t output,
               int64_t cache_read = 0) {
  BuildStep s;
  s.phase = std::move(phase);
  s.actor = std::move(actor);
  s.kind = std::move(kind);
  s.title = std::move(title);
  s.body = std::move(body);
  s.input_tokens = input;
  s.output_tokens = output;
  s.cache_read_tokens = cache_read;
  return s;
}

// The part after the last dash becomes the pull request number, so DEMO-101 gives 101; without a
// dash the whole identifier is used.
std::string pullRequestUrl(const std::string& identifier) {
  const size_t dash = identifier.rfind('-');
  const std::string number = dash == std::string::npos ? identifier : identifier.substr(dash + 1);
  return "https://github.com/example/demo-app/pull/" + number;
}

std::string pullRequestLabel(const std::string& identifier) {
  const size_t dash = identifier.rfind('-');
  return "example/demo-app#" +
         (dash == std::string::npos ? identifier : identifier.substr(dash + 1));
}

}  // namespace

// Every status but "running" counts as ended, so a new status that is not final would have to be
// added here.
bool isTerminalBuildStatus(const std::string& status) { return status != "running"; }

// Prices are per token, from 3 and 15 dollars per million: 620 input and 40 output tokens cost
// 0.00186 + 0.0006 = 0.00246. Cache reads do not enter the sum.
double workerCost(int64_t input, int64_t output) {
  return static_cast<double>(input) * kInputPrice + static_cast<double>(output) * kOutputPrice;
}

std::vector<BuildStep> buildPlan(const BuildLaunch& launch, const std::string& identifier) {
  std::vector<BuildStep> plan;
  plan.push_back(step(std::nullopt, "memory", "memory", "Consulted standing rules",
                      "3 rules apply: keep changes small, add a test, no new dependencies", 620,
                      40));
  plan.push_back(step(std::nullopt, "worker", "tool_call", "read_file src/settings/store.ts",
                      "212 lines · 0.4s", 1800, 60, 900));
  if (launch.scenario == "noop") {
    plan.push_back(step(std::nullopt, "worker", "message", "Nothing to change",
                        "The requested behaviour already exists; no edit is needed.", 900, 120));
    plan.back().outcome = "noop";
    return plan;
  }
  plan.push_back(step(std::nullopt, "worker", "message", "Plan: 3 steps",
                      "1. Change the store\n2. Update the view\n3. Add a test", 1400, 210, 1800));
  plan.push_back(step("editing", "worker", "tool_call", "edit_file src/settings/store.ts",
                      "+18 −4 · 0.9s", 2100, 640, 2400));
  plan.push_back(step(std::nullopt, "worker", "tool_call", "edit_file src/settings/view.tsx",
                      "+9 −2 · 0.6s", 1600, 380, 2400));
  if (launch.scenario == "stall") {
    plan.push_back(step("testing", "worker", "tool_call", "run_tests sync --watch",
                        "started · waiting for output…", 900, 40, 2400));
    return plan;  // the worker goes quiet here; the watchdog ends the build
  }
  if (launch.scenario == "fail") {
    plan.push_back(step("testing", "worker", "tool_call", "run_tests settings",
                        "12 passed, 2 failed · 3.4s", 1200, 90, 2400));
    plan.push_back(step(std::nullopt, "worker", "tool_call", "edit_file src/settings/store.ts",
                        "+3 −1 · 0.5s", 1500, 220, 2400));
    plan.push_back(step(std::nullopt, "worker", "tool_call", "run_tests settings",
                        "12 passed, 2 failed · 3.3s", 1200, 90, 2400));
    plan.push_back(step("review", "steerer", "message", "Reviewed the attempt",
                        "Tests still fail: the migration drops the stored theme.", 2600, 180,
                        2400));
    // The verdict and the outcome sit on the same step, so apply records the steerer and then
    // closes the build in one call.
    plan.back().approve = false;
    plan.back().outcome = "error";
    return plan;
  }
  // Any scenario other than noop, stall and fail lands here and ships after eight steps in all.
  plan.push_back(step("testing", "worker", "tool_call", "run_tests settings", "14 passed · 3.1s",
                      1200, 90, 2400));
  plan.push_back(step("review", "steerer", "message", "Reviewed the diff",
                      "Small, tested change that matches the request.", 2600, 160, 2400));
  // Approval comes one step before the outcome here, so the build is still running while the pull
  // request is opened.
  plan.back().approve = true;
  plan.push_back(step(std::nullopt, "worker", "tool_call", "open_pull_request",
                      pullRequestUrl(identifier) + " · 1.2s", 700, 120, 2400));
  plan.back().outcome = "shipped";
  return plan;
}

json workStatusJson(const BuildRecord& build) {
  json status = {
      {"status", build.status},
      {"task", {{"identifier", build.identifier}, {"title", build.title}}},
      {"usage",
       {{"input", build.usage.input},
        {"output", build.usage.output},
        {"cacheRead", build.usage.cache_read},
        {"cacheWrite", build.usage.cache_write},
        {"costUsd", build.usage.cost_usd}}},
      {"startedAt", build.started_at},
      {"updatedAt", build.updated_at},
  };
  // The keys below appear only when they apply: phase while running, durationMs once ended, and
  // the rest when the build has such a value.
  if (build.status == "running") status["phase"] = build.phase;
  if (build.ended_at) status["durationMs"] = *build.ended_at - build.started_at;
  if (!build.pr_urls.empty()) status["prUrls"] = build.pr_urls;
  if (build.steerer) status["steerer"] = *build.steerer;
  if (build.error) status["error"] = *build.error;
  return status;
}

// tickId is the count of steps applied so far; apply raises it before calling this, so a step's
// trace counts that step itself.
BuildEvent BuildMachine::trace(const std::string& actor, const std::string& kind,
                               const std::string& title, const std::string& body, int64_t now) {
  json event = {{"actor", actor},     {"title", title},
                {"kind", kind},       {"tickId", build_.steps_done},
                {"seq", next_seq_++}, {"at", now}};
  if (!body.empty()) event["body"] = body;
  return BuildEvent{"trace", json{{"type", "trace"}, {"event", event}}};
}

// A status event uses up a sequence number without showing it in the record. With numbering from
// 1, the opening trace made by begin therefore has seq 2.
BuildEvent BuildMachine::status() {
  ++next_seq_;
  return BuildEvent{"status", json{{"type", "status"}, {"status", workStatusJson(build_)}}};
}

std::vector<BuildEvent> BuildMachine::begin(int64_t now) {
  build_.status = "running";
  build_.phase = "planning";
  build_.started_at = now;
  build_.updated_at = now;
  std::vector<BuildEvent> events;
  events.push_back(status());
  events.push_back(trace("system", "message", "Worker started", build_.seeded_intent, now));
  return events;
}

std::vector<BuildEvent> BuildMachine::apply(const BuildStep& step, int64_t now) {
  if (isTerminalBuildStatus(build_.status)) return {};
  std::vector<BuildEvent> events;
  build_.updated_at = now;
  build_.usage.input += step.input_tokens;
  build_.usage.output += step.output_tokens;
  build_.usage.cache_read += step.cache_read_tokens;
  build_.usage.cost_usd += workerCost(step.input_tokens, step.output_tokens);
  // A status is emitted here only when the phase really changes, and after the usage was added, so
  // it already includes this step's tokens. This step's verdict is not set yet and first shows in
  // the next status.
  const bool moved = step.phase && *step.phase != build_.phase;
  if (moved) {
    build_.phase = *step.phase;
    events.push_back(status());
  }
  if (step.approve) build_.steerer = json{{"approve", *step.approve}, {"summary", step.body}};
  ++build_.steps_done;
  events.push_back(trace(step.actor, step.kind, step.title, step.body, now));
  if (!step.outcome) return events;

  const std::string name = build_.identifier + " · " + build_.title;
  if (*step.outcome == "shipped") {
    build_.pr_urls = {pullRequestUrl(build_.identifier)};
    notice_ = BuildNotice{
        "build_done", name,
        "Shipped " + pullRequestLabel(build_.identifier) + "; the reviewer approved it."};
  } else if (*step.outcome == "noop") {
    notice_ = BuildNotice{"build_done", name, "Finished without changes: nothing needed doing."};
  } else {
    build_.error = "2 tests failed in settings_store_test: the migration drops the stored theme.";
    notice_ = BuildNotice{"build_error", name, "Failed while testing: 2 tests still fail."};
  }
  // finish runs before the closing status is built, so that record shows the final state and
  // durationMs. A closing step in an unchanged phase yields three events: its own trace, the
  // closing trace and the final status.
  finish(*step.outcome, now);
  events.push_back(trace("system", "message",
                         *step.outcome == "shipped" ? "Build shipped"
                         : *step.outcome == "noop"  ? "Build finished with no changes"
                                                    : "Build failed",
                         "", now));
  events.push_back(status());
  return events;
}

std::vector<BuildEvent> BuildMachine::stall(const std::string& trace_title,
                                            const std::string& notice_body, int64_t now) {
  if (isTerminalBuildStatus(build_.status)) return {};
  std::vector<BuildEvent> events;
  const std::string phase = build_.phase;
  finish("stalled", now);
  events.push_back(trace("system", "message", trace_title, "", now));
  events.push_back(status());
  std::string body = notice_body;
  // The marker is 7 characters long: in the editing phase, "during {phase};" becomes "during
  // editing;". Text without the marker is used as it is.
  if (const size_t at = body.find("{phase}"); at != std::string::npos) {
    body.replace(at, 7, phase);
  }
  notice_ = BuildNotice{"build_stalled", build_.identifier + " · " + build_.title, body};
  return events;
}

// updated_at and ended_at get the same moment; ended_at is what makes workStatusJson report a
// duration.
void BuildMachine::finish(const std::string& status, int64_t now) {
  build_.status = status;
  build_.updated_at = now;
  build_.ended_at = now;
}

}  // namespace lumenary::server
