// The updater service as the page's bridge reaches it: `updater.check` and
// the offer's download-and-install run on a worker thread of their own (a
// download never holds up shell commands); their answers and the download's
// events come back on the main thread through the main-loop dispatcher.
//
// The page never hands the shell a package address or signature: it names the
// version of the offer the last check returned, and the shell installs that
// offer.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "main_loop_dispatcher.h"
#include "serial_worker.h"
#include "stop_signal.h"
#include "updater.h"

namespace lumenary {

class UpdaterBridge {
 public:
  using Reply = std::function<void(const std::string& reply_json)>;
  // Delivers one event with its payload to the page's listeners (main thread).
  using Emit = std::function<void(const std::string& event, const nlohmann::json& payload)>;

  // `stop` is raised when the application ends; it cancels a running download.
  UpdaterBridge(MainLoopDispatcher& dispatcher, HttpClient& http, UpdaterConfig config,
                const StopSignal* stop, Emit emit);
  ~UpdaterBridge();  // joins the worker

  // Main thread. Replies null or {version, currentVersion, date, body}.
  void check(Reply reply);
  // Main thread. Events go to "updater:download:{channel}" as
  // {event:"Started", contentLength?}, {event:"Progress", chunkLength},
  // {event:"Finished"}; the reply comes once the package is installed.
  void download_and_install(const std::string& version, const std::string& channel, Reply reply);

  // Main thread, once the window's interface has loaded: the running version
  // started, so the versions kept for it are removed (on the worker).
  void started_successfully();

  // Tests: stops installs after a step.
  void set_install_hook(InstallStepHook hook) { hook_ = std::move(hook); }

 private:
  MainLoopDispatcher& dispatcher_;
  Updater updater_;
  const StopSignal* stop_;
  Emit emit_;
  InstallStepHook hook_;
  std::shared_ptr<std::mutex> offer_mutex_ = std::make_shared<std::mutex>();
  std::shared_ptr<std::optional<UpdateOffer>> offer_ =
      std::make_shared<std::optional<UpdateOffer>>();
  SerialWorker worker_;  // last: joined before the rest goes
};

}  // namespace lumenary
