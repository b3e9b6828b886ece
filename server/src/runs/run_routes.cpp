/*
 * Answers run queries straight from the store and repairs runs left unfinished. Listing and replay
 * checks are limited to the signed-in user's own runs, while a conversation's messages are rebuilt
 * from the event logs of its runs. Stopping a live reply finds the run in the store but goes
 * through the RunHost, which controls its execution. Recovery appends the failure events itself.
 */
#include "runs/run_routes.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "http/http_util.h"
#include "http/json_response.h"
#include "runs/frames.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

Response listRuns(Store& store, const User& user, const Request& request) {
  auto query = parseQuery(request.query);
  int64_t limit = 100;
  if (auto it = query.find("limit"); it != query.end()) {
    try {
      size_t used = 0;
      double value = std::stod(it->second, &used);
      // The conversion stops at the first character it cannot read, so "20x" would otherwise pass
      // as 20. A fraction is cut off: "12.7" becomes 12.
      if (used != it->second.size()) throw std::invalid_argument("limit");
      limit = static_cast<int64_t>(value);
    } catch (const std::exception&) {
      return errorResponse(400, "limit must be a number", "INVALID_REQUEST");
    }
  }
  // Out-of-range limits are adjusted, not refused: 0 becomes 1 and 900 becomes 500.
  limit = std::clamp<int64_t>(limit, 1, 500);
  json runs = json::array();
  for (const RunRecord& run : store.runs(user.id, limit)) {
    runs.push_back({{"id", run.id},
                    {"threadId", run.thread_id},
                    {"state", run.state},
                    {"idempotencyKey", run.idempotency_key},
                    {"selectedModel", run.selected_model},
                    {"requestedModel", run.requested_model},
                    {"createdAt", formatTimestamp(run.created_at)},
                    {"updatedAt", formatTimestamp(run.updated_at)}});
  }
  return jsonResponse(200, json{{"runs", runs}});
}

}  // namespace

void registerRunRoutes(RouteTable<User>& table, Store& store) {
  table.route("GET", "/runs", [&store](const User& user, const Request& request, auto&) {
    return listRuns(store, user, request);
  });
}

ReplayTarget openReplay(Store& store, const User& user, const Request& request,
                        const std::string& raw_run_id) {
  ReplayTarget out;
  auto run_id = urlDecode(raw_run_id);
  auto run = run_id ? store.runById(*run_id) : std::nullopt;
  // Another user's run gets the same answer as a missing one, so the reply does not reveal that
  // the id exists.
  if (!run || run->user_id != user.id) {
    out.refusal = errorResponse(404, "Run not found", "RUN_NOT_FOUND");
    return out;
  }
  auto query = parseQuery(request.query);
  if (auto it = query.find("after_seq"); it != query.end() && !it->second.empty()) {
    int64_t value = 0;
    const std::string& text = it->second;
    // Fifteen digits always fit in an int64_t, so the stoll below cannot overflow. An empty value
    // was skipped above and replays from the start.
    bool digits = text.size() <= 15 && std::all_of(text.begin(), text.end(),
                                                   [](char c) { return c >= '0' && c <= '9'; });
    if (!digits) {
      out.refusal =
          errorResponse(400, "after_seq must be a whole number of zero or more", "INVALID_REQUEST");
      return out;
    }
    value = std::stoll(text);
    out.after_seq = value;
  }
  out.run = *run;
  return out;
}

json RunTurns::messages(const std::string& thread_id) {
  return historyMessages(store_.runsOfThread(thread_id),
                         [this](const std::string& id) { return store_.eventsAfter(id, 0); });
}

void RunTurns::stopLiveReply(const std::string& thread_id) {
  if (auto live = store_.liveRunInThread(thread_id)) runs_.cancelRun(live->id);
}

int recoverInterruptedRuns(Store& store, const Clock& clock) {
  int count = 0;
  for (const RunRecord& run : store.liveRuns()) {
    Store::Append append;
    // Written directly to the store, moving from whichever state was recorded last. Only
    // successful appends are counted.
    append.type = "run.state_changed";
    append.data = stateChangedData(run.state, "failed", "process_interrupted").dump();
    append.created_at = clock();
    append.new_state = "failed";
    append.error_text = failureText("process_interrupted");
    if (store.appendEvent(run.id, append)) ++count;
  }
  return count;
}

}  // namespace lumenary::server
