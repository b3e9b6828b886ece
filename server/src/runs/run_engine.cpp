/*
 * Each run is played by its own coroutine, which walks the script's items, pauses where they ask
 * for it and hands events to commit. Commit puts an event in the in-memory log or the store, then
 * cancels the followers' timers so that they read again from their last sequence number. An entry
 * in transient_ decides which log is used, and an entry in live_ decides whether a run can still
 * change state. Once changeState reaches a terminal state or fails to record a change, the run
 * leaves live_ and its coroutine stops at its next check.
 */
#include "runs/run_engine.h"

#include "base/ids.h"
#include "base/log.h"
#include "runs/frames.h"
#include "usage/usage_meter.h"

namespace lumenary::server {
using nlohmann::json;

RunEngine::RunEngine(net::io_context& io, Store& store, Clock clock)
    : io_(io), store_(store), clock_(std::move(clock)) {}

// The live_ entry has to be in place before the coroutine is spawned, since execute looks its run
// up there. No event is written here; notify wakes followers already waiting on this id.
void RunEngine::startDurable(const RunRecord& run, Script script) {
  auto live = std::make_shared<LiveRun>();
  live->durable = true;
  live->thread_id = run.thread_id;
  live->timer = std::make_unique<net::steady_timer>(io_);
  live->metering = script.metering;
  live_[run.id] = live;
  notify(run.id);
  net::co_spawn(io_, execute(run.id, run.thread_id, run.selected_model, std::move(script)),
                net::detached);
}

std::string RunEngine::startTransient(const std::string& thread_id, const std::string& model,
                                      Script script) {
  const std::string run_id = newId("anon_");
  auto live = std::make_shared<LiveRun>();
  live->durable = false;
  live->thread_id = thread_id;
  live->timer = std::make_unique<net::steady_timer>(io_);
  live->metering = script.metering;
  live->metering.thread_id.clear();  // an anonymous conversation leaves no trace
  live_[run_id] = live;
  // Must come before the commit below: without this entry commit would treat the run as durable
  // and write to the store. The accepted event then gets sequence number 1.
  transient_[run_id] = TransientLog{thread_id, {}, false};
  commit(run_id, "run.accepted", acceptedData(run_id, thread_id, 0, 0));
  net::co_spawn(io_, execute(run_id, thread_id, model, std::move(script)), net::detached);
  return run_id;
}

bool RunEngine::transientLive(const std::string& thread_id) {
  for (const auto& [id, run] : live_) {
    if (!run->durable && run->thread_id == thread_id) return true;
  }
  return false;
}

void RunEngine::cancelRun(const std::string& run_id) {
  auto it = live_.find(run_id);
  if (it == live_.end()) return;
  // This does not destroy the coroutine: changeState sets stopped and cancels the run's timer, so
  // a parked coroutine wakes and returns by itself.
  changeState(run_id, "cancelled", "user_cancelled");
}

void RunEngine::interruptAll() {
  // The ids are copied first because changeState erases from live_, which would invalidate the
  // iterator of a loop running over the map itself.
  std::vector<std::string> ids;
  for (const auto& [id, run] : live_) ids.push_back(id);
  for (const std::string& id : ids) {
    changeState(id, "failed", "process_interrupted", std::nullopt,
                failureText("process_interrupted"));
  }
}

RunEngine::Snapshot RunEngine::read(const std::string& run_id, int64_t after_seq) {
  Snapshot snapshot;
  if (auto it = transient_.find(run_id); it != transient_.end()) {
    snapshot.exists = true;
    snapshot.finished = it->second.finished;
    for (const EventRecord& event : it->second.events) {
      // The bound is exclusive: with events 1 to 5 and after_seq 3, the snapshot holds 4 and 5.
      if (event.seq > after_seq) snapshot.events.push_back(event);
    }
    return snapshot;
  }
  auto run = store_.runById(run_id);
  if (!run) return snapshot;
  snapshot.exists = true;
  snapshot.finished = isTerminalState(run->state);
  snapshot.events = store_.eventsAfter(run_id, after_seq);
  return snapshot;
}

void RunEngine::addWaiter(const std::string& run_id, net::steady_timer* timer) {
  // Only the pointer is kept, so the caller must remove the timer before destroying it.
  waiters_[run_id].insert(timer);
}

void RunEngine::removeWaiter(const std::string& run_id, net::steady_timer* timer) {
  auto it = waiters_.find(run_id);
  if (it == waiters_.end()) return;
  it->second.erase(timer);
  if (it->second.empty()) waiters_.erase(it);
}

void RunEngine::releaseTransient(const std::string& run_id) {
  auto it = transient_.find(run_id);
  // An unfinished log stays, because its coroutine is still committing and commit needs the entry
  // to know the run is transient.
  if (it != transient_.end() && it->second.finished) transient_.erase(it);
}

void RunEngine::notify(const std::string& run_id) {
  auto it = waiters_.find(run_id);
  if (it == waiters_.end()) return;
  // Cancelling completes the follower's wait with an error code, which is how it tells a new event
  // from a timer that ran out. The followers resume later, not inside this loop, so the set does
  // not change under it.
  for (net::steady_timer* timer : it->second) timer->cancel();
}

// Returns whether the event was recorded. A transient run uses new_state only to mark its log
// finished and drops usage and error_text; a durable run passes all three to the store together
// with the event.
bool RunEngine::commit(const std::string& run_id, const std::string& type, const json& data,
                       std::optional<std::string> new_state, std::optional<UsageTotals> usage,
                       std::optional<std::string> error_text) {
  const int64_t now = clock_();
  if (auto it = transient_.find(run_id); it != transient_.end()) {
    TransientLog& log = it->second;
    // Numbers follow the log's size, so a log of 4 events gives the next one number 5.
    log.events.push_back(
        EventRecord{static_cast<int64_t>(log.events.size()) + 1, type, data.dump(), now});
    if (new_state && isTerminalState(*new_state)) log.finished = true;
    if (type == "chat.step_usage") {
      if (auto live = live_.find(run_id); live != live_.end()) meter(run_id, *live->second, data);
    }
    notify(run_id);
    return true;
  }
  Store::Append append;
  append.type = type;
  append.data = data.dump();
  append.created_at = now;
  append.new_state = std::move(new_state);
  append.usage = std::move(usage);
  append.error_text = std::move(error_text);
  bool stored = false;
  // A database error becomes a false return instead of escaping into the coroutine; callers then
  // end the run.
  try {
    stored = store_.appendEvent(run_id, append).has_value();
  } catch (const DatabaseError& e) {
    logLine(LogLevel::kError, std::string("could not record a run event: ") + e.what());
  }
  // Usage is metered only after its event is stored, so a failed append does not leave a usage row
  // without an event.
  if (stored && type == "chat.step_usage") {
    if (auto live = live_.find(run_id); live != live_.end()) meter(run_id, *live->second, data);
  }
  notify(run_id);
  return stored;
}

// Every model call of a run leaves one usage row: this is the one place chat records it.
void RunEngine::meter(const std::string& run_id, const LiveRun& run, const json& step_usage) {
  const json usage = step_usage.value("usage", json::object());
  auto number = [&](const char* name) {
    // A missing or non-integer count is recorded as 0, so a malformed report still yields a row.
    return usage.contains(name) && usage[name].is_number_integer() ? usage[name].get<int64_t>()
                                                                   : int64_t{0};
  };
  ModelCallRecord call;
  call.user_id = run.metering.user_id;
  call.occurred_at = clock_();
  call.workload = "interactive";
  call.subsystem = "chat";
  call.source = run.metering.source;
  call.model = run.metering.model;
  call.provider = run.metering.provider;
  call.thread_id = run.metering.thread_id;
  // A transient run's id is left out of the usage row, as its thread id was at the start.
  if (run.durable) call.run_id = run_id;
  call.input = number("input");
  call.output = number("output");
  call.cache_read = number("cacheRead");
  call.cache_write = number("cacheWrite");
  call.cost_usd = usage.contains("costUsd") && usage["costUsd"].is_number()
                      ? usage["costUsd"].get<double>()
                      : 0.0;
  // A reported cost of 0.02 is entered in both fields when lumenary_paid is set; otherwise this
  // one is 0 and cost_usd keeps 0.02.
  call.lumenary_cost_usd = run.metering.lumenary_paid ? call.cost_usd : 0.0;
  if (call.user_id.empty()) return;
  try {
    recordModelCall(store_.database(), call);
  } catch (const DatabaseError& e) {
    logLine(LogLevel::kError, std::string("could not record a model call's usage: ") + e.what());
  }
}

bool RunEngine::changeState(const std::string& run_id, const std::string& to,
                            const std::string& reason, std::optional<UsageTotals> usage,
                            std::optional<std::string> error_text) {
  auto it = live_.find(run_id);
  if (it == live_.end()) return false;
  // This copy keeps the LiveRun alive after the erase below, while the coroutine may still need
  // it.
  std::shared_ptr<LiveRun> run = it->second;
  const std::string from = run->state;
  run->state = to;
  const bool ok = commit(run_id, "run.state_changed", stateChangedData(from, to, reason), to,
                         std::move(usage), std::move(error_text));
  // A failed write ends the run as a terminal state does. Because the entry is erased, the first
  // terminal state wins: a later call finds no run and returns false.
  if (isTerminalState(to) || !ok) {
    run->stopped = true;
    run->timer->cancel();
    live_.erase(run_id);
  }
  return ok;
}

net::awaitable<void> RunEngine::execute(std::string run_id, std::string thread_id,
                                        std::string model, Script script) {
  std::shared_ptr<LiveRun> run = live_[run_id];
  auto alive = [&] { return !run->stopped; };
  if (!changeState(run_id, "running", "execution_started")) co_return;
  if (!commit(run_id, "chat.session",
              json{{"type", "session"}, {"threadId", thread_id}, {"model", model}})) {
    co_return;
  }
  for (ScriptItem& item : script.items) {
    if (item.delay_ms > 0) {
      run->timer->expires_after(std::chrono::milliseconds(item.delay_ms));
      boost::system::error_code ec;
      // Cancellation lands in ec instead of throwing, so the coroutine resumes normally and the
      // alive check decides whether to go on.
      co_await run->timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    }
    if (!alive()) co_return;
    if (item.on_play) item.on_play();
    if (item.kind == ScriptItem::Kind::kState) {
      // A terminal state from the script returns true here. The run is then stopped, and the alive
      // check before the next item or after the loop ends the coroutine.
      if (!changeState(run_id, item.state, item.reason)) co_return;
      continue;
    }
    // The prefix is what others select on: an event of type "step_usage" becomes
    // "chat.step_usage", which commit meters, and chat followers are sent only "chat." events.
    const std::string type = "chat." + item.event.value("type", std::string());
    if (!commit(run_id, type, item.event)) {
      run->stopped = true;
      live_.erase(run_id);
      co_return;
    }
  }
  if (!alive()) co_return;
  if (script.live) {
    if (!co_await playLive(run_id, run, script)) co_return;
  }
  // For a live reply, playLive has already overwritten these fields with the reply's outcome.
  changeState(run_id, script.final_state, script.final_reason, script.usage, script.error_text);
}

// Commits a live reply's events as they come; false when the run stopped
// first (cancelled, deleted, interrupted), in which case the reply is cancelled.
net::awaitable<bool> RunEngine::playLive(const std::string& run_id, std::shared_ptr<LiveRun> run,
                                         Script& script) {
  std::shared_ptr<LiveReply> reply = script.live;
  // The wake callback holds only a weak pointer, so a reply that outlives its run neither keeps it
  // alive nor touches a freed timer.
  std::weak_ptr<LiveRun> weak = run;
  // Wakes arrive on this thread while the loop below is parked on the timer;
  // nothing suspends between taking events and parking, so none is missed.
  reply->start([weak] {
    if (auto target = weak.lock()) target->timer->cancel();
  });
  for (;;) {
    for (json& event : reply->takeEvents()) {
      const std::string type = "chat." + event.value("type", std::string());
      if (!commit(run_id, type, event)) {
        reply->cancel();
        run->stopped = true;
        live_.erase(run_id);
        co_return false;
      }
    }
    // Checked after the taken events are committed, so those produced just before the end are
    // still recorded.
    if (reply->ended()) break;
    // The length is only an upper bound: if it runs out, the loop takes events again and parks
    // once more.
    run->timer->expires_after(std::chrono::hours(24));
    boost::system::error_code ec;
    co_await run->timer->async_wait(net::redirect_error(net::use_awaitable, ec));
    if (run->stopped) {
      reply->cancel();
      co_return false;
    }
  }
  LiveReply::Outcome outcome = reply->outcome();
  script.final_state = outcome.state;
  script.final_reason = outcome.reason;
  script.error_text = outcome.error_text;
  script.usage = outcome.usage;
  co_return true;
}

}  // namespace lumenary::server
