// Internal state of the GTK/WebKitGTK backend, shared by its files.
// Everything here lives on the GTK main thread unless a comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "../../src/bridge_router.h"
#include "../../src/command_dispatcher.h"
#include "../../src/http_client.h"
#include "../../src/http_exchange.h"
#include "../../src/main_loop_dispatcher.h"
#include "../../src/serial_worker.h"
#include "../../src/updater_bridge.h"
#include "stop_signal.h"

namespace lumenary::gtk {

struct ShellState {
  GtkApplication* application = nullptr;
  GtkWindow* main_window = nullptr;  // the window labelled "main"
  WebKitWebView* web_view = nullptr;
  // Created before the loop runs and kept until the process ends: worker
  // threads (commands, transfers, stream reads) may still refer to them.
  MainLoopDispatcher* main_loop = nullptr;
  StopSignal* stop = nullptr;
  HttpExchanges* http = nullptr;
  std::unique_ptr<HttpClient> http_client;
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::unique_ptr<SerialWorker> command_worker;  // shell commands, one at a time
  std::unique_ptr<BridgeRouter> router;
  std::unique_ptr<UpdaterBridge> updater;  // downloads run on its own worker
  std::filesystem::path executable_dir;    // empty when unknown
  std::filesystem::path relaunch_target;
  std::vector<std::string> arguments;  // argv[1…], for a relaunch
  std::string start_url;               // embedded index or the development server
  std::string app_origin;              // scheme://host of start_url
  bool test_mode = false;
  // A test run's own local API ("http://127.0.0.1:PORT"), so suites never meet
  // a user's running API; empty outside test mode.
  std::string test_api_origin;
  bool closing = false;  // the window is gone; the page finishes its clean-up
};

ShellState& shell_state();

// Shows and focuses the main window when it exists; never fails.
void focus_main_window();

// Sends a UI event to every listener in the page; failures are ignored.
void emit_ui_event(std::string_view event, const nlohmann::json& payload = nullptr);

// Closing the main window and Quit both come here: the windows disappear at
// once, the page hears "window:close-requested" and gets a bounded moment to
// finish its clean-up requests, then the application ends.
void begin_close();

// Opens one of the interface's static documents (Terms, Privacy) in a window
// of its own inside the app.
void open_document_window(const std::string& url);

// Application menu (menu bar and its actions). Called once in `startup`.
void install_app_menu(GtkApplication* application);

// Serves the embedded interface on the app's own scheme.
inline constexpr const char* kAppScheme = "lumenary";
void register_asset_scheme(WebKitWebContext* context);

}  // namespace lumenary::gtk
