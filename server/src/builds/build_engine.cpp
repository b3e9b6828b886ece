/*
 * Runs each launched build as a coroutine that feeds its plan, step by step, through a
 * BuildMachine. launch stores the build and registers it in live_; steps, interrupts, the watchdog
 * and shutdown then all meet in commit, which saves, notifies, retires an ended build and wakes
 * readers, in that order. The stopped flag and the cancelled timer tell the coroutine that its
 * build has ended elsewhere.
 */
#include "builds/build_engine.h"

#include "base/log.h"

namespace lumenary::server {

namespace {

constexpr const char* kInterruptedTrace = "Interrupted by the user";
constexpr const char* kInterruptedNotice = "Interrupted during {phase}; the partial work is kept.";
constexpr const char* kQuietTrace = "No progress from the worker: build stalled";
constexpr const char* kQuietNotice =
    "Stopped making progress during {phase}; the partial work is kept.";

}  // namespace

BuildEngine::BuildEngine(net::io_context& io, Store& store, BuildStore& builds,
                         NotificationStore& notes, Clock clock, int step_ms,
                         std::function<void(const std::string&)> on_notification)
    : io_(io),
      store_(store),
      builds_(builds),
      notes_(notes),
      clock_(std::move(clock)),
      step_ms_(step_ms),
      on_notification_(std::move(on_notification)) {}

void BuildEngine::launch(const BuildLaunch& launch, const std::string& user_id,
                         const std::optional<std::string>& thread_id) {
  auto live = std::make_shared<Live>();
  BuildRecord& build = live->build;
  build.id = launch.build_id;
  build.user_id = user_id;
  build.chat_thread_id = thread_id;
  build.scenario = launch.scenario;
  // Numbers run per user: the first build is DEMO-101, and with two already counted the next is
  // DEMO-103.
  build.identifier = "DEMO-" + std::to_string(101 + builds_.countForUser(user_id));
  build.title = launch.title;
  build.seeded_intent = launch.title;
  BuildMachine machine(build, 1);
  auto events = machine.begin(clock_());
  try {
    // Storing comes first, so a database failure leaves no live entry and no coroutine behind.
    builds_.create(build, events);
  } catch (const DatabaseError& e) {
    logLine(LogLevel::kError, std::string("could not start a build: ") + e.what());
    return;
  }
  live->timer = std::make_unique<net::steady_timer>(io_);
  // play looks its build up in live_, so the entry must be there before the coroutine runs.
  live_[build.id] = live;
  net::co_spawn(io_, play(build.id, buildPlan(launch, build.identifier)), net::detached);
}

bool BuildEngine::interrupt(const std::string& build_id) {
  if (!live_.count(build_id)) return false;
  stallLive(build_id, kInterruptedTrace, kInterruptedNotice);
  return true;
}

void BuildEngine::stallAll() {
  std::vector<std::string> ids;
  // The ids are copied because stallLive erases from live_, which would invalidate the loop's
  // iterator.
  for (const auto& [id, live] : live_) ids.push_back(id);
  for (const std::string& id : ids) stallLive(id, kServerStoppedTrace, kServerStoppedNotice);
}

void BuildEngine::stallLive(const std::string& build_id, const std::string& trace_title,
                            const std::string& notice_body) {
  auto it = live_.find(build_id);
  if (it == live_.end()) return;
  // This shared pointer keeps the Live object valid while commit erases the map's own.
  std::shared_ptr<Live> live = it->second;
  BuildMachine machine(live->build, builds_.nextSeq(build_id));
  auto events = machine.stall(trace_title, notice_body, clock_());
  commit(*live, events, machine);
}

void BuildEngine::commit(Live& live, const std::vector<BuildEvent>& events,
                         const BuildMachine& machine) {
  const std::string build_id = live.build.id;
  try {
    if (!events.empty()) builds_.save(live.build, events);
    if (machine.notice()) {
      recordBuildNotice(store_, notes_, live.build, *machine.notice(), clock_());
      if (on_notification_) on_notification_(live.build.user_id);
    }
  } catch (const DatabaseError& e) {
    logLine(LogLevel::kError, std::string("could not record a build step: ") + e.what());
  }
  // Reached even after a database error, so an ended build still leaves live_ and its readers are
  // woken.
  if (isTerminalBuildStatus(live.build.status)) {
    live.stopped = true;
    live.timer->cancel();
    live_.erase(build_id);
  }
  wake(build_id);
}

// Both parameters are taken by value because the coroutine outlives the call that started it.
net::awaitable<void> BuildEngine::play(std::string build_id, std::vector<BuildStep> plan) {
  std::shared_ptr<Live> live = live_[build_id];
  for (const BuildStep& step : plan) {
    co_await pause(*live, step_ms_);
    // An interrupt may have ended the build during the pause; the check after commit covers a step
    // that carried an outcome.
    if (live->stopped) co_return;
    BuildMachine machine(live->build, builds_.nextSeq(build_id));
    auto events = machine.apply(step, clock_());
    commit(*live, events, machine);
    if (live->stopped) co_return;
  }
  // The worker went quiet: the watchdog waits, then declares the build stalled.
  co_await pause(*live, step_ms_ * kStallAfterSteps);
  if (live->stopped) co_return;
  stallLive(build_id, kQuietTrace, kQuietNotice);
}

net::awaitable<void> BuildEngine::pause(Live& live, int ms) {
  live.timer->expires_after(std::chrono::milliseconds(ms));
  boost::system::error_code ec;
  // redirect_error puts a cancellation into ec instead of throwing; play then looks at stopped to
  // learn whether the build has ended.
  co_await live.timer->async_wait(net::redirect_error(net::use_awaitable, ec));
}

// The engine keeps a bare pointer, so a reader must call removeWaiter before its timer is
// destroyed.
void BuildEngine::addWaiter(const std::string& build_id, net::steady_timer* timer) {
  waiters_[build_id].insert(timer);
}

void BuildEngine::removeWaiter(const std::string& build_id, net::steady_timer* timer) {
  auto it = waiters_.find(build_id);
  if (it == waiters_.end()) return;
  it->second.erase(timer);
  if (it->second.empty()) waiters_.erase(it);
}

void BuildEngine::wake(const std::string& build_id) {
  auto it = waiters_.find(build_id);
  if (it == waiters_.end()) return;
  // cancel only queues the completion handlers, so no reader changes this set during the loop.
  for (net::steady_timer* timer : it->second) timer->cancel();
}

}  // namespace lumenary::server
