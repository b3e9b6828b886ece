/*
 * Turns the page's update requests into jobs on one worker and posts every worker result back
 * through the dispatcher. A check stores its offer under a mutex, and a later install request must
 * name that offer's version to get a job at all. Posted closures hold copies of the callbacks and
 * data instead of the bridge, so they don't depend on its lifetime.
 */
#include "updater_bridge.h"

#include "bridge_router.h"

namespace lumenary {

using nlohmann::json;

namespace {

// The page shows failures after its own sentences: make them one too.
std::string failure_reply(std::string message) {
  // Only an ASCII lower-case first letter is raised, so "no space left" becomes "No space left."
  // and an empty message stays empty.
  if (!message.empty() && message[0] >= 'a' && message[0] <= 'z') message[0] -= 'a' - 'A';
  if (!message.empty() && message.back() != '.') message += '.';
  return bridge_failure_reply(message);
}

}  // namespace

UpdaterBridge::UpdaterBridge(MainLoopDispatcher& dispatcher, HttpClient& http, UpdaterConfig config,
                             const StopSignal* stop, Emit emit)
    : dispatcher_(dispatcher),
      updater_(http, std::move(config)),
      stop_(stop),
      emit_(std::move(emit)) {}

UpdaterBridge::~UpdaterBridge() = default;

void UpdaterBridge::check(Reply reply) {
  // Capturing the bridge itself is sound because its destructor joins the worker before the other
  // members go.
  worker_.submit([this, reply] {
    auto result = updater_.check(stop_);
    std::string answer;
    if (auto* failure = std::get_if<UpdateFailure>(&result)) {
      answer = failure_reply(failure->message);
    } else {
      const auto& offer = std::get<std::optional<UpdateOffer>>(result);
      {
        // An empty result is stored too, which withdraws an earlier offer; a failed check skips
        // this and leaves the earlier offer installable.
        std::lock_guard lock(*offer_mutex_);
        *offer_ = offer;
      }
      answer =
          bridge_value_reply(offer ? json{{"version", offer->version},
                                          {"currentVersion", updater_.config().current_version},
                                          {"date", offer->date},
                                          {"body", offer->notes}}
                                   : json(nullptr));
    }
    dispatcher_.post([reply, answer] { reply(answer); });
  });
}

void UpdaterBridge::started_successfully() {
  worker_.submit([this] { updater_.prune_after_successful_start(); });
}

void UpdaterBridge::download_and_install(const std::string& version, const std::string& channel,
                                         Reply reply) {
  std::optional<UpdateOffer> offer;
  {
    std::lock_guard lock(*offer_mutex_);
    // Copied out so that the lock is not held during the download and a later check cannot change
    // the offer being installed.
    offer = *offer_;
  }
  // This refusal is answered directly on the calling thread, without a trip through the worker.
  if (!offer || offer->version != version) {
    return reply(
        failure_reply("No update to version " + version + " is on offer; check for updates again"));
  }
  const std::string event = "updater:download:" + channel;
  worker_.submit([this, offer = *offer, event, reply] {
    MainLoopDispatcher* dispatcher = &dispatcher_;
    Emit emit = emit_;
    auto on_event = [dispatcher, emit, event](const UpdateEvent& update) {
      json payload;
      switch (update.kind) {
        case UpdateEvent::Kind::kStarted:
          payload = {{"event", "Started"}};
          if (update.content_length) payload["contentLength"] = *update.content_length;
          break;
        case UpdateEvent::Kind::kProgress:
          payload = {{"event", "Progress"}, {"chunkLength", update.chunk_length}};
          break;
        case UpdateEvent::Kind::kFinished:
          payload = {{"event", "Finished"}};
          break;
      }
      // Events and the final reply are posted from the same worker thread, the reply last.
      dispatcher->post([emit, event, payload] { emit(event, payload); });
    };
    auto failure = updater_.download_and_install(offer, on_event, stop_, hook_);
    std::string answer = failure ? failure_reply(failure->message) : bridge_value_reply(nullptr);
    dispatcher->post([reply, answer] { reply(answer); });
  });
}

}  // namespace lumenary
