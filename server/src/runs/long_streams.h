// The two long-lived line streams besides the run replay:
//   GET /builds/{id}/events — the build's work-event records ("status",
//     "trace"), replayed from the start to a late reader, live until the build
//     ends, then {"type":"end"};
//   GET /notifications/stream — the user's pending notifications, then new
//     ones as they are stored ("notification" records, and "notification_id"
//     records for failed builds, which the client looks up).
// Each line is "data: {json}" followed by a blank line; a ": keep-alive"
// comment goes out after 15 s of silence. A stream costs a coroutine parked on
// a timer that new records cancel. Include only from the network layer.
#pragma once

// clang-format off
#include "base/asio.h"  // first: it must precede every other Boost header
// clang-format on

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "auth/auth.h"
#include "builds/build_engine.h"
#include "builds/build_store.h"
#include "http/exchange.h"
#include "http/http_types.h"
#include "notifications/notification_store.h"

namespace lumenary::server {

// Adds the headers every response carries (request id, CORS) to a stream's head.
using HeadDecorator = std::function<void(StreamHead&)>;

class LongStreams {
 public:
  LongStreams(AuthService& auth, BuildStore& builds, BuildEngine& engine, NotificationStore& notes,
              const bool& stopping);

  // Puts both streams into the stream table.
  void registerStreams(StreamRoutes& streams);
  bool handles(const Request& request) const;
  // Streams the answer; returns the refusal to send instead (401, 404).
  net::awaitable<std::optional<Response>> serve(boost::beast::tcp_stream& stream,
                                                const Request& request, unsigned version,
                                                HeadDecorator decorate);
  // Streams the answer, or sends the refusal; true when the connection goes on.
  net::awaitable<bool> serve(Exchange& exchange);
  // A notification for `user_id` was stored: wake that user's streams.
  void notificationStored(const std::string& user_id);

 private:
  net::awaitable<void> buildEvents(boost::beast::tcp_stream& stream, std::string build_id);
  net::awaitable<void> notifications(boost::beast::tcp_stream& stream, std::string user_id);

  AuthService& auth_;
  BuildStore& builds_;
  BuildEngine& engine_;
  NotificationStore& notes_;
  const bool& stopping_;
  std::map<std::string, std::set<net::steady_timer*>> user_waiters_;
};

}  // namespace lumenary::server
