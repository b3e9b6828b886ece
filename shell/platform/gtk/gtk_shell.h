// Internal state of the GTK/WebKitGTK backend, shared by its files.
// Everything here lives on the GTK main thread unless a comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "../../src/command_dispatcher.h"
#include "../../src/serial_worker.h"

namespace lumenary::gtk {

struct ShellState {
  GtkApplication* application = nullptr;
  GtkWindow* main_window = nullptr;  // the window labelled "main"
  WebKitWebView* web_view = nullptr;
  std::unique_ptr<CommandDispatcher> dispatcher;
  std::unique_ptr<SerialWorker> command_worker;  // shell commands, one at a time
  std::filesystem::path executable_dir;
  std::string start_url;  // embedded index or the development server
  bool test_mode = false;
};

ShellState& shell_state();

// Shows and focuses the main window when it exists; never fails.
void focus_main_window();

// Sends a UI event to every listener in the page; failures are ignored.
void emit_ui_event(std::string_view event);

// Application menu (menu bar and its actions). Called once in `startup`.
void install_app_menu(GtkApplication* application);

// Serves the embedded interface on the app's own scheme.
inline constexpr const char* kAppScheme = "lumenary";
void register_asset_scheme(WebKitWebContext* context);

}  // namespace lumenary::gtk
