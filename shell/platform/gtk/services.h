// Bridge methods other than shell commands and the application information
// (URL opener, HTTP client, updater, …). Runs on the main thread.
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

// Decides a navigation of the web view that leaves the app's own pages.
// Returns true when the navigation was handled (and must be ignored by the view).
bool intercept_external_navigation(WebKitNavigationAction* action);

}  // namespace lumenary::gtk
