// The application's life from start to end, the same on every platform: the
// services are made before the event loop runs, the window opens on the first
// launch, a close request gives the page a bounded moment to finish its
// clean-up, a relaunch hands over to a new process, and after the loop the
// services end in an order that never lets work reach the page once the loop
// is gone. The platform backend supplies the loop and the windows through
// WindowSystem and reports window events back here.
//
// Main thread only, except where a comment says otherwise.
//
// Closing: closing the main window, the Quit item and a relaunch all come to
// `request_close`. The windows disappear at once, the page hears
// "window:close-requested", and the application ends when the page says it
// settled ("window.closeSettled") or after kCloseGrace, whichever is first.
// A launch that reaches this instance while it closes is handed to a fresh
// process (once), which waits until this one has ended.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge_router.h"
#include "command_dispatcher.h"
#include "http_client.h"
#include "http_exchange.h"
#include "lifecycle/startup_config.h"
#include "lifecycle/window_system.h"
#include "main_loop_dispatcher.h"
#include "serial_worker.h"
#include "stop_signal.h"
#include "updater.h"
#include "updater_bridge.h"

namespace lumenary {

// How long the page may keep working after its window closed.
inline constexpr std::chrono::milliseconds kCloseGrace{1500};

struct LifecycleHooks {
  // Starts the next instance (a relaunch or a hand-off); the failure text when
  // it could not be started. By default start_relaunched.
  std::function<std::optional<std::string>(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments)>
      start_instance;
  // Receives the test-mode notes ("closing", "loop ended", …); only called in
  // test mode. By default they go to standard error as "lumenary-test: …".
  std::function<void(const std::string& note)> test_note;
};

class AppLifecycle {
 public:
  AppLifecycle(WindowSystem& windows, StartupConfig config, UpdaterConfig updater_config,
               LifecycleHooks hooks = {});
  ~AppLifecycle();
  AppLifecycle(const AppLifecycle&) = delete;
  AppLifecycle& operator=(const AppLifecycle&) = delete;

  // Makes the services, runs the window system's loop, ends the services and
  // the windows; returns the process exit status (the page's requested exit
  // code when it asked for one). Called once.
  int run();

  // ---- From the platform (main thread) ----

  // A launch reached this instance: opens the main window, or brings it
  // forward, or hands the launch to a fresh process while closing.
  void activate();
  // The main window was closed, or Quit chosen. Repeated requests do nothing.
  void request_close();
  bool closing() const { return closing_; }
  // The main view finished loading `url`; `failed` when the load failed.
  void main_page_loaded(const std::string& url, bool failed);
  // The main view's web process ended on its own.
  void page_process_ended(int reason);
  // Sends a UI event to every listener in the page; failures are ignored.
  void emit_ui_event(std::string_view event, const nlohmann::json& payload = nullptr);

  const StartupConfig& config() const { return config_; }

  // ---- Services, made by `run` before the loop starts ----

  // Created once and never destroyed: worker threads (commands, transfers,
  // stream reads) may still refer to them after `run` returned. Any thread.
  MainLoopDispatcher& main_loop() { return *main_loop_; }
  HttpExchanges& http() { return *http_; }
  BridgeRouter& router() { return *router_; }

 private:
  BridgeServices bridge_services();
  std::optional<std::string> relaunch();
  void finish_close(const char* reason);
  void note(const std::string& text);
  void shut_down();

  WindowSystem& windows_;
  const StartupConfig config_;
  UpdaterConfig updater_config_;
  LifecycleHooks hooks_;

  MainLoopDispatcher* main_loop_ = nullptr;  // never deleted, see main_loop()
  StopSignal* stop_ = nullptr;               // never deleted: workers may still read it
  HttpExchanges* http_ = nullptr;            // never deleted, see http()
  std::unique_ptr<HttpClient> http_client_;
  std::unique_ptr<CommandDispatcher> commands_;
  std::unique_ptr<SerialWorker> command_worker_;  // shell commands, one at a time
  std::unique_ptr<UpdaterBridge> updater_;        // downloads run on its own worker
  std::unique_ptr<BridgeRouter> router_;

  bool closing_ = false;         // the windows are gone; the page finishes its clean-up
  bool close_finished_ = false;  // the loop was asked to end
  bool handed_over_ = false;     // a launch during the close started a new process
  bool start_confirmed_ = false;
  int requested_exit_code_ = -1;
};

// The whole start of the desktop shell: waits for a previous instance on a
// relaunch, reads the start-up configuration (a bad one ends with status 2),
// clears what killed writers left behind, and runs the lifecycle on the window
// system that `make_windows` builds for that configuration.
int run_application(
    int argc, char** argv,
    const std::function<std::unique_ptr<WindowSystem>(const StartupConfig&)>& make_windows);

}  // namespace lumenary
