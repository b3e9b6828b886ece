// POST /chat up to the point where its reply streams: the request is read
// and checked, the model chosen, the user's standing rules gathered, the
// conversation found or started, the reply's script composed and the run
// recorded and started, in that order. Single-threaded: the I/O thread.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/clock.h"
#include "builds/build_plan.h"
#include "conversations/anonymous_threads.h"
#include "http/http_types.h"
#include "providers/conversation_context.h"
#include "providers/model_service.h"
#include "runs/offline_model.h"
#include "runs/run_host.h"
#include "storage/store.h"

namespace lumenary::server {

struct ChatAcceptance {
  std::optional<Response> refusal;
  bool durable = false;
  std::string run_id;  // the durable run, or the transient run's follow id
  std::string thread_id;
  std::string idempotency_key;
};

// Starts the build a reply asked for, for its user and conversation (none
// for an anonymous one); called when the reply reaches its tool call.
using BuildLauncher = std::function<void(const BuildLaunch& launch, const std::string& user_id,
                                         const std::optional<std::string>& thread_id)>;

class ChatSubmission {
 public:
  ChatSubmission(Store& store, RunHost& runs, ModelService& models, AnonymousThreads& anonymous,
                 Pace pace, Clock clock);

  void setBuildLauncher(BuildLauncher launcher) { build_launcher_ = std::move(launcher); }
  ChatAcceptance submit(const User& user, const Request& request);

 private:
  struct Turn;
  Script compose(const Turn& turn, const std::string& thread, int64_t turn_number,
                 const std::vector<EarlierTurn>& earlier, bool stored);
  void bindBuildLaunches(Script& script, const std::string& user_id,
                         const std::optional<std::string>& thread_id);
  ChatAcceptance submitAnonymous(const Turn& turn);
  ChatAcceptance submitStored(const Turn& turn);

  Store& store_;
  RunHost& runs_;
  ModelService& models_;
  AnonymousThreads& anonymous_;
  Pace pace_;
  Clock clock_;
  BuildLauncher build_launcher_;
};

}  // namespace lumenary::server
