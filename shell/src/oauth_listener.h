// One-shot listener for the sign-in redirect on 127.0.0.1:4747.
//
// `oauth_capture_code` accepts only an http or https authorisation URL, binds
// the port (IPv4 loopback only), starts the system browser on the URL and
// waits until one connection delivers a request line, the deadline passes or
// the stop signal is raised. Connections that close without sending anything
// or stay silent (a browser's speculative preconnects) are dropped without
// ending the wait. The connection that sent a request is answered with a
// fixed page, and the command returns {"code":…,"state":…}. It blocks the
// calling thread (the serial command worker) for the whole wait; the listening
// socket and every accepted connection are closed on every path out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_dispatcher.h"
#include "stop_signal.h"

namespace lumenary {

inline constexpr std::string_view kSignInPage =
    "<!doctype html><meta charset=\"utf-8\"><body style=\"font:16px "
    "system-ui;padding:3rem;text-align:center\">You're signed in. You can close this window and "
    "return to Lumenary.</body>";

struct OAuthListenerOptions {
  int port = 4747;
  std::chrono::milliseconds wait{std::chrono::seconds(300)};
  std::chrono::milliseconds poll_interval{150};
  // How long a connection that started its request may take to finish the line.
  std::chrono::milliseconds receive_timeout{std::chrono::seconds(5)};
  // Silent connections kept at once; beyond this the oldest is dropped.
  size_t max_pending_connections = 16;
  // Raised when the application ends: the wait stops and the port is freed.
  const StopSignal* stop = nullptr;
  // Starts the system browser; by default the URL opener command.
  std::function<void(const std::string& url)> open_browser;
};

inline constexpr const char* kSignInStopped = "Sign-in was stopped because Lumenary is closing.";
inline constexpr const char* kNotAWebAddress = "The sign-in address must be an http or https URL.";

CommandOutcome oauth_capture_code(const std::string& authorize_url,
                                  const OAuthListenerOptions& options = {});

// The raw value of the first parameter named exactly `name`; no decoding.
std::optional<std::string> query_param(std::string_view query, std::string_view name);

// The request target (second word of the first line) of a raw request.
std::string request_target(std::string_view request);

// The text after the first "?" of `target` up to the next "?" or the end.
std::string_view target_query(std::string_view target);

// Decides the outcome for one received request (the page is sent regardless).
CommandOutcome callback_outcome(std::string_view request);

}  // namespace lumenary
