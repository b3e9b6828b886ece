// Bridge methods other than shell commands and the application information
// (URL opener, HTTP client, updater, …), the HTTP client's response scheme and
// the interception of outside links. Runs on the main thread.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "gtk_shell.h"

namespace lumenary::gtk {

// Replies to one bridge call with {ok, value} / {ok:false, error} JSON text.
using BridgeReply = std::function<void(const nlohmann::json& answer)>;

// Handles `method` when it is a service method; returns false when unknown.
bool handle_service_method(const std::string& method, const nlohmann::json& params,
                           const BridgeReply& reply);

// Registers what the services need on the web view (schemes, signals). Called
// once after the web view is created.
void install_services(WebKitWebView* web_view);

// Decides a navigation of the web view that leaves the app's own pages: a
// link click that asks for a new window (target "_blank"), or any link click
// made with Control or Shift, with an allowed scheme goes to the system
// browser. Returns true when the URL was handed to the system browser. The
// caller drops the navigation either way.
bool intercept_external_navigation(WebKitNavigationAction* action, bool opens_new_window);

}  // namespace lumenary::gtk
