// One-shot listener for the sign-in redirect on 127.0.0.1:4747.
//
// `oauth_capture_code` binds the port (IPv4 loopback only), starts the system
// browser on the authorisation URL, polls the non-blocking listener until one
// connection arrives or the deadline passes, answers that connection with a
// fixed page and returns {"code":…,"state":…}. It blocks the calling thread
// (the serial command worker) for the whole wait; the listening socket is
// closed on every path out.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command_dispatcher.h"

namespace lumenary {

inline constexpr std::string_view kSignInPage =
    "<!doctype html><meta charset=\"utf-8\"><body style=\"font:16px "
    "system-ui;padding:3rem;text-align:center\">You're signed in. You can close this window and "
    "return to Lumenary.</body>";

struct OAuthListenerOptions {
  int port = 4747;
  std::chrono::milliseconds wait{std::chrono::seconds(300)};
  std::chrono::milliseconds poll_interval{150};
  // How long the accepted connection may take to send its request.
  std::chrono::milliseconds receive_timeout{std::chrono::seconds(5)};
  // Starts the system browser; by default the URL opener command.
  std::function<void(const std::string& url)> open_browser;
};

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
