/*
 * Holds HTTP responses open and writes new build events or notifications to them as server-sent
 * events. serve checks the token and the build's owner first, sends the head once, then runs one
 * of two loops: read the records past a cursor, write them as one chunk, and park on a timer.
 * Cancelling that timer sends the loop back to its read, while letting it run out produces a
 * keep-alive. The timers are coroutine locals registered by pointer, so each is deregistered as
 * its wait returns.
 */
#include "runs/long_streams.h"

#include <nlohmann/json.hpp>

#include "http/http_util.h"
#include "http/json_response.h"
#include "http/router.h"

namespace lumenary::server {
namespace beast = boost::beast;
namespace http = boost::beast::http;
using nlohmann::json;

namespace {

constexpr auto kKeepAlive = std::chrono::seconds(15);

// "/builds/{id}/events" → the raw (still encoded) id; nothing for other paths.
std::optional<std::string> eventsRawId(const std::string& path) {
  const std::string prefix = "/builds/";
  const std::string suffix = "/events";
  // Also refuses an empty id, and /builds/events, where prefix and suffix would share a slash and
  // the length computed below would wrap.
  if (path.size() <= prefix.size() + suffix.size()) return std::nullopt;
  if (path.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
  if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return std::nullopt;
  std::string raw = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // Tested before decoding, so a raw slash means another path while an encoded one stays part of
  // the id.
  if (raw.find('/') != std::string::npos) return std::nullopt;
  return raw;
}

// Takes the text by value so that the bytes live in the coroutine frame until the write completes.
// It must not be empty: a zero-size chunk ends a chunked body.
net::awaitable<void> writeText(beast::tcp_stream& stream, std::string text) {
  co_await net::async_write(stream.socket(), http::make_chunk(net::buffer(text)),
                            net::use_awaitable);
}

std::string dataLine(const json& record) { return "data: " + record.dump() + "\n\n"; }

// Parks until `timer` is cancelled (something new) or the keep-alive is due;
// true when it is time for a keep-alive comment.
net::awaitable<bool> park(net::steady_timer& timer) {
  boost::system::error_code ec;
  // Expiry leaves the code empty and cancellation sets it; redirecting the error keeps a cancel
  // from throwing.
  co_await timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  co_return !ec;
}

}  // namespace

LongStreams::LongStreams(AuthService& auth, BuildStore& builds, BuildEngine& engine,
                         NotificationStore& notes, const bool& stopping)
    : auth_(auth), builds_(builds), engine_(engine), notes_(notes), stopping_(stopping) {}

bool LongStreams::handles(const Request& request) const {
  if (request.method != "GET") return false;
  return request.path == "/notifications/stream" || eventsRawId(request.path).has_value();
}

// A refusal comes back before any byte is written, so the caller can still send it as a normal
// response; nullopt means the stream was sent to its end.
net::awaitable<std::optional<Response>> LongStreams::serve(beast::tcp_stream& stream,
                                                           const Request& request, unsigned version,
                                                           HeadDecorator decorate) {
  auto user = authenticateBearer(auth_, request);
  if (!user) {
    co_return notSignedIn();
  }
  std::string build_id;
  if (request.path != "/notifications/stream") {
    auto raw = eventsRawId(request.path);
    auto id = raw ? urlDecode(*raw) : std::nullopt;
    auto build = id ? builds_.byId(*id) : std::nullopt;
    // Another user's build gets the same answer as an unknown one, so its existence is not
    // revealed.
    if (!build || build->user_id != user->id) {
      co_return errorResponse(404, "Build not found", "BUILD_NOT_FOUND");
    }
    build_id = build->id;
  }

  StreamHead head{http::status::ok, version};
  decorate(head);
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-cache, no-transform");
  head.set("x-accel-buffering", "no");
  head.keep_alive(false);
  head.chunked(true);
  // The stream may stay quiet for long, so no deadline may close it.
  stream.expires_never();
  http::response_serializer<http::empty_body> serializer{head};
  co_await http::async_write_header(stream, serializer, net::use_awaitable);
  if (build_id.empty()) {
    co_await notifications(stream, user->id);
  } else {
    co_await buildEvents(stream, build_id);
  }
  co_await net::async_write(stream.socket(), http::make_chunk_last(), net::use_awaitable);
  co_return std::nullopt;
}

void LongStreams::registerStreams(StreamRoutes& streams) {
  streams.add(StreamRoute{"GET", [this](const Request& request) { return handles(request); },
                          [this](Exchange& exchange) { return serve(exchange); }});
}

net::awaitable<bool> LongStreams::serve(Exchange& exchange) {
  std::optional<Response> refusal =
      co_await serve(exchange.stream, exchange.request, exchange.version, exchange.decorate);
  // After a stream the connection ends, matching the head's keep_alive(false); only a refusal can
  // leave it open.
  if (!refusal) co_return false;
  co_await exchange.respond(*refusal, exchange.keep_alive);
  co_return exchange.keep_alive;
}

net::awaitable<void> LongStreams::buildEvents(beast::tcp_stream& stream, std::string build_id) {
  int64_t cursor = 0;
  net::steady_timer wait(stream.get_executor());
  while (!stopping_) {
    std::string batch;
    for (const StoredBuildEvent& event : builds_.eventsAfter(build_id, cursor)) {
      cursor = event.seq;
      batch += "data: " + event.record + "\n\n";
    }
    // Read in the same turn as the records above, so a build that ended has
    // every record of its end already in the batch.
    auto build = builds_.byId(build_id);
    // A build that is gone ends the stream just as a finished one does.
    const bool ended = !build || isTerminalBuildStatus(build->status);
    if (ended) batch += dataLine(json{{"type", "end"}});
    if (!batch.empty()) co_await writeText(stream, std::move(batch));
    if (ended) co_return;
    wait.expires_after(kKeepAlive);
    engine_.addWaiter(build_id, &wait);
    const bool keep_alive = co_await park(wait);
    engine_.removeWaiter(build_id, &wait);
    if (keep_alive) co_await writeText(stream, ": keep-alive\n\n");
  }
}

// Has no end of its own: it runs until the server stops or a write throws.
net::awaitable<void> LongStreams::notifications(beast::tcp_stream& stream, std::string user_id) {
  int64_t cursor = 0;
  net::steady_timer wait(stream.get_executor());
  while (!stopping_) {
    std::string batch;
    for (const NotificationRecord& note : notes_.pendingAfter(user_id, cursor)) {
      cursor = note.seq;
      // Failed builds go out by id, so the client's lookup path is used too.
      batch +=
          note.kind == "build_error"
              ? dataLine(json{{"type", "notification_id"}, {"id", note.id}})
              : dataLine(json{{"type", "notification"}, {"notification", notificationJson(note)}});
    }
    if (!batch.empty()) co_await writeText(stream, std::move(batch));
    wait.expires_after(kKeepAlive);
    user_waiters_[user_id].insert(&wait);
    const bool keep_alive = co_await park(wait);
    // A user may have several streams, so only this timer leaves the set; the map entry goes with
    // the last one.
    if (auto it = user_waiters_.find(user_id); it != user_waiters_.end()) {
      it->second.erase(&wait);
      if (it->second.empty()) user_waiters_.erase(it);
    }
    if (keep_alive) co_await writeText(stream, ": keep-alive\n\n");
  }
}

void LongStreams::notificationStored(const std::string& user_id) {
  auto it = user_waiters_.find(user_id);
  if (it == user_waiters_.end()) return;
  // cancel only queues the waiting coroutines to resume, so the set is not changed during this
  // loop.
  for (net::steady_timer* timer : it->second) timer->cancel();
}

}  // namespace lumenary::server
