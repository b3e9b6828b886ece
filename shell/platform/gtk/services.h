// The window-system side of the bridge's services: the HTTP client's response
// scheme and the interception of outside links. Runs on the main thread.
#pragma once

#include "gtk_shell.h"

namespace lumenary::gtk {

// Registers what the services need on the web context (the HTTP scheme).
// Called once after the first web view is created.
void install_services(WebKitWebView* web_view);

// Decides a navigation of the web view that leaves the app's own pages: a
// link click that asks for a new window (target "_blank"), or any link click
// made with Control or Shift, with an allowed scheme goes to the system
// browser. Returns true when the URL was handed to the system browser. The
// caller drops the navigation either way.
bool intercept_external_navigation(WebKitNavigationAction* action, bool opens_new_window);

}  // namespace lumenary::gtk
