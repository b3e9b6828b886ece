// The run operations answered whole: GET /runs (the user's latest runs), the
// check before a run's events are replayed, the turns a conversation shows,
// and the start-up sweep of runs a stopped server left live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "conversations/conversation_routes.h"
#include "http/router.h"
#include "runs/run_host.h"
#include "storage/store.h"

namespace lumenary::server {

void registerRunRoutes(RouteTable<User>& table, Store& store);

struct ReplayTarget {
  std::optional<Response> refusal;
  RunRecord run;
  int64_t after_seq = 0;
};

// GET /runs/{id}/events for a signed-in user: the run, from which sequence
// number, or the refusal. `raw_run_id` is still percent-encoded.
ReplayTarget openReplay(Store& store, const User& user, const Request& request,
                        const std::string& raw_run_id);

// A conversation's turns as its runs recorded them.
class RunTurns : public ConversationTurns {
 public:
  RunTurns(Store& store, RunHost& runs) : store_(store), runs_(runs) {}
  nlohmann::json messages(const std::string& thread_id) override;
  void stopLiveReply(const std::string& thread_id) override;

 private:
  Store& store_;
  RunHost& runs_;
};

// Marks every run that was live when the server stopped as failed with the
// reason "process_interrupted". Run once at start-up, before serving.
int recoverInterruptedRuns(Store& store, const Clock& clock);

}  // namespace lumenary::server
