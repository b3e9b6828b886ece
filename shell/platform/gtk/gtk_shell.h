// Internal state of the GTK/WebKitGTK backend, shared by its files.
// Everything here lives on the GTK main thread unless a comment says otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <string>

#include "../../src/http_exchange.h"
#include "../../src/lifecycle/app_lifecycle.h"
#include "../../src/main_loop_dispatcher.h"

namespace lumenary::gtk {

struct ShellState {
  GtkApplication* application = nullptr;
  GtkWindow* main_window = nullptr;  // the window labelled "main"
  WebKitWebView* web_view = nullptr;
  // The application's lifecycle from the start of its loop until the windows
  // are released; null before and after.
  AppLifecycle* app = nullptr;
  // The lifecycle's services that outlive it (see AppLifecycle): GLib worker
  // threads finishing a stream may reach them after the loop ended.
  MainLoopDispatcher* main_loop = nullptr;
  HttpExchanges* http = nullptr;
  std::string app_origin;  // scheme://host of the interface's own pages
};

ShellState& shell_state();

// Shows and focuses the main window when it exists; never fails.
void focus_main_window();

// Opens one of the interface's static documents (Terms, Privacy) in a window
// of its own inside the app.
void open_document_window(const std::string& url);

// Application menu (menu bar and its actions). Called once in `startup`.
void install_app_menu(GtkApplication* application);

// Serves the embedded interface on the app's own scheme (kAppScheme).
void register_asset_scheme(WebKitWebContext* context);

}  // namespace lumenary::gtk
