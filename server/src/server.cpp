/*
 * Runs an HTTP server on the loopback address, with one coroutine per connection and all of them
 * on a single I/O thread. A connection reads a request head, picks a path for it (upload, chat
 * stream, long stream, run replay or the plain API) and then either loops for the next request or
 * closes. The shared context carries the services and the stop flag to these coroutines without
 * locks, so work finished on other threads has to be posted back to the I/O loop before it touches
 * them. Startup order matters: the data directory is locked before interrupted work is recovered,
 * and recovery ends before the port opens.
 */
#include "server.h"

// clang-format off
#include "asio.h"  // first: it must precede every other Boost header
// clang-format on

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <iostream>
#include <limits>

#include "api.h"
#include "auth.h"
#include "build_settings.h"
#include "builds/build_api.h"
#include "builds/build_engine.h"
#include "builds/build_store.h"
#include "frames.h"
#include "ids.h"
#include "log.h"
#include "long_streams.h"
#include "memory/agent_ingest.h"
#include "memory/memory_api.h"
#include "memory/memory_service.h"
#include "notifications/notification_api.h"
#include "notifications/notification_store.h"
#include "peer_check.h"
#include "providers/http_stream.h"
#include "providers/model_keys.h"
#include "providers/model_service.h"
#include "rules/miner.h"
#include "run_engine.h"
#include "secret_box.h"
#include "store.h"

namespace lumenary::server {
namespace beast = boost::beast;
namespace http = boost::beast::http;
using nlohmann::json;

namespace {

// 1,048,576 bytes, applied to the bodies that are held in memory; uploads go to a file under their
// own limit.
constexpr size_t kBodyLimit = 1024 * 1024;
// Set again before each request head is read, and not renewed between reads: the head, the body
// and an ordinary response share the same 120 seconds.
constexpr auto kIdleTimeout = std::chrono::seconds(120);

// One instance, owned by runServer and passed by reference to the connections. It owns none of the
// services it refers to, so they must live as long as the I/O loop runs.
struct Context {
  net::io_context& io;
  Api& api;
  RunEngine& engine;
  MemoryService& memory;
  const ServeOptions& options;
  std::string dev_origin;
  uint16_t port;
  // Set by the signal handler and read by the coroutines. A plain bool is enough because both run
  // on the I/O thread.
  bool stopping = false;
  LongStreams* long_streams = nullptr;
};

// Takes the name of the real user id from the password database. A missing entry or an empty name
// gives "me@localhost". The name is copied into a string at once because getpwuid returns storage
// that a later call may overwrite.
std::string defaultEmail() {
  const char* name = nullptr;
  if (passwd* entry = getpwuid(getuid())) name = entry->pw_name;
  std::string user = name && *name ? name : "me";
  return user + "@localhost";
}

// Splits the target at its first question mark, so "/a?b?c" becomes path "/a" and query "b?c";
// nothing is percent-decoded here. Header names are lowered so that later lookups can use one
// spelling. An upload calls this with only the head parsed, which leaves the body empty.
Request toRequest(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  std::string target(message.target());
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  for (const auto& field : message) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace(name, std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

// A template because full responses, bare stream heads and the heads of long streams all pass
// through it.
template <class Message>
void commonHeaders(Message& message, const Context& ctx, const Request& request,
                   const std::string& request_id) {
  message.set("x-request-id", request_id);
  message.set(http::field::server, "lumenary/" + std::string(build_settings::kVersion));
  const std::string origin = request.header("origin");
  // The origin must match exactly. The test for an empty one keeps a request without an origin
  // from matching when no development origin is set.
  if (!origin.empty() && origin == ctx.dev_origin) {
    message.set(http::field::access_control_allow_origin, origin);
    // The answer differs by origin, so a cache must not hand one origin's copy to another.
    message.set(http::field::vary, "Origin");
    message.set(http::field::access_control_allow_methods,
                "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    message.set(http::field::access_control_allow_headers,
                "Authorization, Content-Type, Idempotency-Key");
    message.set(http::field::access_control_expose_headers,
                "x-request-id, x-run-id, x-thread-id, idempotency-key");
    // A browser may reuse a preflight answer for 600 seconds, that is ten minutes.
    message.set(http::field::access_control_max_age, "600");
  }
}

// Turns an API response into one complete HTTP message. The message lives in this coroutine's
// frame, which keeps its bytes valid until the write has finished.
net::awaitable<void> writeResponse(beast::tcp_stream& stream, const Context& ctx,
                                   const Request& request, const Response& response,
                                   const std::string& request_id, bool keep_alive,
                                   unsigned version) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  commonHeaders(message, ctx, request, request_id);
  if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
  // These come after the common headers, so a response that names the same header replaces the
  // common value.
  for (const auto& [name, value] : response.headers) message.set(name, value);
  message.keep_alive(keep_alive);
  message.body() = response.body;
  // Has to follow the body assignment, since it derives Content-Length from the body's size.
  message.prepare_payload();
  co_await http::async_write(stream, message, net::use_awaitable);
}

// Takes the text by value because the buffer only points at it and the write outlives the call.
// The text must not be empty: a chunk of size zero marks the end of a chunked body. Writing to the
// socket directly also means the stream's deadline does not apply here.
net::awaitable<void> writeChunk(beast::tcp_stream& stream, std::string text) {
  co_await net::async_write(stream.socket(), http::make_chunk(net::buffer(text)),
                            net::use_awaitable);
}

// Streams a run's log as server-sent events. In replay mode every frame is a
// canonical frame and quiet periods produce heartbeats; in chat mode (the body
// of POST /chat) only the bare chat events are written.
net::awaitable<void> streamRun(beast::tcp_stream& stream, Context& ctx, const Request& request,
                               const std::string& request_id, unsigned version,
                               const std::string& run_id, const FrameContext& frame_context,
                               int64_t after_seq, bool replay,
                               std::vector<std::pair<std::string, std::string>> extra_headers) {
  http::response<http::empty_body> head{http::status::ok, version};
  commonHeaders(head, ctx, request, request_id);
  head.set(http::field::content_type, "text/event-stream; charset=utf-8");
  head.set(http::field::cache_control, "no-cache, no-transform");
  head.set("x-accel-buffering", "no");
  for (const auto& [name, value] : extra_headers) head.set(name, value);
  // A stream is the last thing on its connection, so the client is told not to reuse it.
  head.keep_alive(false);
  head.chunked(true);
  // Drops the deadline set before the request was read; a run may stay quiet for longer than that.
  stream.expires_never();
  // Only the header goes out through the serializer. The body follows as chunks written by hand.
  http::response_serializer<http::empty_body> serializer{head};
  co_await http::async_write_header(stream, serializer, net::use_awaitable);

  // The sequence number of the last event handled. It also moves past events that chat mode does
  // not write, so these are not read again.
  int64_t cursor = after_seq;
  bool done = false;
  net::steady_timer wait(ctx.io);
  // Each pass reads what lies beyond the cursor, and waits only when that is nothing. The loop
  // ends on a terminal state, on a run that is gone, on a finished run with nothing left to read,
  // or when the server stops.
  while (!done && !ctx.stopping) {
    RunEngine::Snapshot snapshot = ctx.engine.read(run_id, cursor);
    if (!snapshot.exists) break;
    if (!snapshot.events.empty()) {
      std::string batch;
      for (const EventRecord& event : snapshot.events) {
        cursor = event.seq;
        // Appended in place: no temporary string per frame.
        if (replay) {
          batch.append("data: ").append(canonicalFrame(frame_context, event).dump()).append("\n\n");
        } else if (event.type.rfind("chat.", 0) == 0) {
          batch.append("data: ").append(event.data).append("\n\n");
        }
        if (event.type == "run.state_changed") {
          // Parsing without exceptions turns malformed data into a value that is not an object, so
          // such an event is passed over instead of breaking the stream.
          json data = json::parse(event.data, nullptr, false);
          if (data.is_object() && isTerminalState(data.value("state", ""))) {
            done = true;
            break;
          }
        }
      }
      if (!batch.empty()) co_await writeChunk(stream, std::move(batch));
      // Reads again before waiting, because new events may have been committed while the write was
      // suspended.
      continue;
    }
    // Tested only after an empty read, so a finished run still has its remaining events sent
    // before the stream closes.
    if (snapshot.finished) break;
    // Nothing new: park until an event is committed or the heartbeat is due.
    // No suspension happens between the read above and registering here, so
    // no event can slip past unnoticed.
    wait.expires_after(std::chrono::milliseconds(ctx.options.heartbeat_ms));
    ctx.engine.addWaiter(run_id, &wait);
    boost::system::error_code ec;
    // A cancelled wait is the normal wake-up for new events, so it is taken as an error code and
    // not as an exception.
    co_await wait.async_wait(net::redirect_error(net::use_awaitable, ec));
    // The engine was given a pointer to a timer in this coroutine's frame, so it is withdrawn
    // before the coroutine can suspend again or return.
    ctx.engine.removeWaiter(run_id, &wait);
    // No error means the timer ran its full time and a heartbeat is due. A cancelled wait skips
    // this and goes back to reading the log.
    if (!ec) {
      // Built into a named value first: g++ 12 mishandles temporaries of a
      // conditional expression inside co_await (double free).
      std::string beat = ": keep-alive\n\n";
      // Replay clients get a frame that carries the cursor. Chat clients keep the line starting
      // with a colon, which event-stream readers ignore as a comment.
      if (replay) beat = "data: " + heartbeatFrame(frame_context, cursor).dump() + "\n\n";
      co_await writeChunk(stream, std::move(beat));
    }
  }
  // The zero-size chunk completes the body; without it the client would take the stream as cut
  // off.
  co_await net::async_write(stream.socket(), http::make_chunk_last(), net::use_awaitable);
}

// A refusal is an ordinary response, so the connection stays open when the
// client allows it (answers true); a stream ends its connection.
net::awaitable<bool> handleChat(beast::tcp_stream& stream, Context& ctx, const Request& request,
                                const std::string& request_id, unsigned version, bool keep_alive) {
  ChatAcceptance accepted = ctx.api.submitChat(request);
  if (accepted.refusal) {
    co_await writeResponse(stream, ctx, request, *accepted.refusal, request_id, keep_alive,
                           version);
    co_return keep_alive;
  }
  FrameContext frame_context{accepted.run_id, accepted.thread_id, accepted.idempotency_key};
  std::vector<std::pair<std::string, std::string>> headers;
  // The ids go out only for a durable run; a transient one is released when this stream ends.
  if (accepted.durable) {
    headers = {{"x-run-id", accepted.run_id},
               {"x-thread-id", accepted.thread_id},
               {"idempotency-key", accepted.idempotency_key}};
  }
  const std::string run_id = accepted.run_id;
  // A client that hangs up makes a write throw, so a transient run is released on both paths. The
  // exception then goes on to serveConnection, which closes the socket.
  try {
    co_await streamRun(stream, ctx, request, request_id, version, run_id, frame_context, 0, false,
                       std::move(headers));
  } catch (...) {
    if (!accepted.durable) ctx.engine.releaseTransient(run_id);
    throw;
  }
  if (!accepted.durable) ctx.engine.releaseTransient(run_id);
  co_return false;
}

net::awaitable<bool> handleReplay(beast::tcp_stream& stream, Context& ctx, const Request& request,
                                  const std::string& request_id, unsigned version,
                                  const std::string& raw_run_id, bool keep_alive) {
  // Checks the request before any stream head is written, while an ordinary status code can still
  // be sent. The accepted target also says after which sequence number the replay starts.
  ReplayTarget target = ctx.api.openReplay(request, raw_run_id);
  if (target.refusal) {
    co_await writeResponse(stream, ctx, request, *target.refusal, request_id, keep_alive, version);
    co_return keep_alive;
  }
  FrameContext frame_context{target.run.id, target.run.thread_id, target.run.idempotency_key};
  co_await streamRun(stream, ctx, request, request_id, version, target.run.id, frame_context,
                     target.after_seq, true, {});
  co_return false;
}

// POST /ingest/upload: the head is checked before a byte of the body is read;
// the body (up to 200 MB) streams to a private file, never into memory, and
// the memory worker parses it while this coroutine waits without blocking.
net::awaitable<void> handleUpload(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  http::request_parser<http::string_body>& head, Context& ctx,
                                  const std::string& request_id) {
  // Request and version are copied out now because the parser is moved from further down.
  const Request request = toRequest(head.get());
  const unsigned version = head.get().version();
  UploadTarget target = ctx.api.openUpload(request);
  if (target.refusal) {
    // The body is still unread, so the connection cannot be kept: its bytes would be taken for the
    // next request.
    co_await writeResponse(stream, ctx, request, *target.refusal, request_id, false, version);
    co_return;
  }
  if (beast::iequals(request.header("expect"), "100-continue")) {
    // curl waits for this before sending a large body.
    http::response<http::empty_body> go_on{http::status::continue_, version};
    co_await http::async_write(stream, go_on, net::use_awaitable);
  }
  const std::filesystem::path file = ctx.memory.newUploadPath();
  // Converts the parser so that the body goes to a file, keeping the head already parsed. The same
  // buffer must be passed on to the read, since it may already hold the first bytes of the body.
  http::request_parser<http::file_body> body(std::move(head));
  // The caller has checked a declared length only. This also bounds a chunked body, which declares
  // none.
  body.body_limit(kUploadLimitBytes);
  beast::error_code ec;
  body.get().body().open(file.c_str(), beast::file_mode::write, ec);
  if (ec) {
    co_await writeResponse(
        stream, ctx, request,
        Api::error(500, "The local API could not store the upload", "INTERNAL_ERROR"), request_id,
        false, version);
    co_return;
  }
  // One deadline for the whole transfer, not for each read: 200 MB in 600 seconds needs about a
  // third of a megabyte per second.
  stream.expires_after(std::chrono::minutes(10));
  co_await http::async_read(stream, buffer, body, net::redirect_error(net::use_awaitable, ec));
  // Closed before the file is removed or handed to the memory worker, so neither deals with a file
  // still open for writing.
  body.get().body().close();
  if (ec) {
    // A separate code, so that a failed removal does not overwrite the read error tested below.
    std::error_code removed;
    std::filesystem::remove(file, removed);
    // With any other error the transfer itself broke, so no answer is tried and serveConnection
    // ends the connection. The body limit alone gets a 413.
    if (ec != http::error::body_limit) throw boost::system::system_error(ec);
    co_await writeResponse(stream, ctx, request,
                           Api::error(413,
                                      "That export is larger than 200 MB, the most one upload "
                                      "takes.",
                                      "PAYLOAD_TOO_LARGE"),
                           request_id, false, version);
    co_return;
  }
  // Shared between this coroutine and the worker's callback, so a late result still finds valid
  // memory.
  struct Wait {
    explicit Wait(net::io_context& io) : timer(io) {}
    net::steady_timer timer;
    std::optional<Response> response;
  };
  auto wait = std::make_shared<Wait>(ctx.io);
  // The timer serves as a signal and never runs out by itself: cancelling it means the response is
  // ready.
  wait->timer.expires_at(net::steady_timer::time_point::max());
  ctx.memory.ingestUpload(target.user_id, target.source, file,
                          [wait, &io = ctx.io](Response response) {
                            // Posting keeps the response and the timer on the I/O thread. It also
                            // means the cancel cannot come before the wait: this coroutine does
                            // not suspend between starting the ingest and waiting, and a cancel
                            // with no wait pending would be lost.
                            net::post(io, [wait, response = std::move(response)]() mutable {
                              wait->response = std::move(response);
                              wait->timer.cancel();
                            });
                          });
  // Parsing may take longer than what is left of the ten minutes, so the transfer deadline is
  // lifted.
  stream.expires_never();
  co_await wait->timer.async_wait(net::redirect_error(net::use_awaitable, ec));
  if (!wait->response) co_return;  // shutting down
  co_await writeResponse(stream, ctx, request, *wait->response, request_id, false, version);
}

// "POST /ingest/upload (curl/8.1)" for the debug log: the query is left out
// (it may carry codes), the User-Agent kept so a test run tells its own
// agents from a user's.
std::string requestLine(const http::request_header<>& head) {
  const std::string target(head.target());
  std::string line = std::string(head.method_string()) + " " + target.substr(0, target.find('?'));
  if (const auto agent = head.find(http::field::user_agent); agent != head.end())
    line += " (" + std::string(agent->value()) + ")";
  return line;
}

// "/runs/{id}/events" → the raw id; empty when the path is something else.
std::string replayRunId(const std::string& path) {
  const std::string prefix = "/runs/";
  const std::string suffix = "/events";
  // "/runs/abc/events" has 16 characters; less 6 for the prefix and 7 for the suffix, 3 are left
  // for "abc". Paths of 13 or fewer are turned away first: "/runs/events" matches both ends
  // through a shared slash, and the subtraction below would wrap around.
  if (path.size() <= prefix.size() + suffix.size()) return {};
  if (path.compare(0, prefix.size(), prefix) != 0) return {};
  if (path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) return {};
  std::string id = path.substr(prefix.size(), path.size() - prefix.size() - suffix.size());
  // An id with a slash in it, as in "/runs/a/b/events", is not a replay path.
  return id.find('/') == std::string::npos ? id : std::string();
}

// Serves one client until it leaves, a response ends the connection, or an error is thrown.
// Breaking out of the loop and the caught exceptions both lead to the close at the end.
net::awaitable<void> serveConnection(tcp::socket socket, Context& ctx) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return;
  // Only the user who started the server may talk to it; unknown owners are refused.
  if (!remote.address().is_v4() || !local.address().is_v4()) co_return;  // we listen on IPv4 only
  auto owner = loopbackPeerUid(remote.address().to_v4().to_uint(), remote.port(),
                               local.address().to_v4().to_uint(), local.port());
  if (!owner || *owner != geteuid()) {
    logLine(LogLevel::kWarn,
            owner ? "refused a connection from another user (uid " + std::to_string(*owner) + ")"
                  : std::string("refused a connection whose owner is unknown"));
    socket.close(ec);
    co_return;
  }

  beast::tcp_stream stream(std::move(socket));
  // Lives as long as the connection, because a read may take in the start of the next request. The
  // parser is made anew for each request.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      http::request_parser<http::string_body> parser;
      // The head is read under no real body limit (Beast refuses every length
      // against an empty limit) so that every request is logged before
      // anything refuses it; a declared length is then held to the upload
      // limit, and every other request to the small one below.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      stream.expires_after(kIdleTimeout);
      co_await http::async_read_header(stream, buffer, parser, net::use_awaitable);
      logLine(LogLevel::kDebug, requestLine(parser.get()));
      // Throwing closes the connection without a response; the handler below logs it.
      if (auto length = parser.content_length(); length && *length > kUploadLimitBytes) {
        throw boost::system::system_error(http::error::body_limit);
      }
      // Decided on the head alone, since reading on with this parser would gather the whole upload
      // in memory. An upload ends its connection, whatever its outcome.
      if (parser.get().method() == http::verb::post &&
          parser.get().target().starts_with("/ingest/upload")) {
        co_await handleUpload(stream, buffer, parser, ctx, "req_" + randomHex(8));
        break;
      }
      // From here on the body is held in memory. The parser enforces the limit while reading,
      // which covers chunked bodies; the check after it turns away a declared length before any
      // more is read.
      parser.body_limit(kBodyLimit);
      if (auto length = parser.content_length(); length && *length > kBodyLimit) {
        throw boost::system::system_error(http::error::body_limit);
      }
      co_await http::async_read(stream, buffer, parser, net::use_awaitable);
      http::request<http::string_body> message = parser.release();
      const Request request = toRequest(message);
      const std::string request_id = "req_" + randomHex(8);
      const unsigned version = message.version();
      // HTTP/1.1 keeps the connection unless the client says "Connection:
      // close" (HTTP/1.0 only when it asks for keep-alive). The request's body
      // has been read whole, so the next request starts at the next byte.
      const bool keep_alive = message.keep_alive() && !ctx.stopping;

      // The streaming paths are tried before the plain API because they write to the connection
      // themselves. The path has no query, so "/chat?x=1" matches too.
      if (request.method == "POST" && request.path == "/chat") {
        // Named first: g++ 12 mishandles co_await inside a condition.
        const bool goes_on =
            co_await handleChat(stream, ctx, request, request_id, version, keep_alive);
        if (goes_on) continue;
        break;
      }
      if (ctx.long_streams && ctx.long_streams->handles(request)) {
        auto refusal = co_await ctx.long_streams->serve(
            stream, request, version,
            [&](StreamHead& head) { commonHeaders(head, ctx, request, request_id); });
        // No refusal means the stream was served and the connection is used up. A refusal is still
        // unsent and is written here as an ordinary response.
        if (!refusal) break;
        co_await writeResponse(stream, ctx, request, *refusal, request_id, keep_alive, version);
        if (keep_alive) continue;
        break;
      }
      if (request.method == "GET") {
        if (std::string run_id = replayRunId(request.path); !run_id.empty()) {
          const bool goes_on =
              co_await handleReplay(stream, ctx, request, request_id, version, run_id, keep_alive);
          if (goes_on) continue;
          break;
        }
      }
      Response response;
      // Caught here, an exception from the API costs one request a 500 and the connection can go
      // on; the outer handlers would end it.
      try {
        response = ctx.api.handle(request);
      } catch (const std::exception& e) {
        logLine(LogLevel::kError,
                "request failed: " + request.method + " " + request.path + ": " + e.what());
        response = Api::error(500, "The local API hit an internal error", "INTERNAL_ERROR");
      }
      co_await writeResponse(stream, ctx, request, response, request_id, keep_alive, version);
      if (!keep_alive) break;
    }
  } catch (const boost::system::system_error& e) {
    const auto code = e.code();
    if (code == http::error::body_limit) {
      // Clients leaving, timeouts and aborted operations are everyday endings and pass without a
      // log line. An oversized body is a warning, and other codes are logged for debugging only.
      logLine(LogLevel::kWarn, "refused a request body over the size limit");
    } else if (code != http::error::end_of_stream && code != net::error::eof &&
               code != beast::error::timeout && code != net::error::connection_reset &&
               code != net::error::broken_pipe && code != net::error::operation_aborted) {
      logLine(LogLevel::kDebug, std::string("connection ended: ") + code.message());
    }
  } catch (const std::exception& e) {
    logLine(LogLevel::kError, std::string("connection failed: ") + e.what());
  }
  // The peer may have closed already, so errors from both calls are ignored.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

// Gives each connection its own coroutine, so a slow client does not hold up the next accept. A
// failed accept is tried again unless the acceptor was closed, which is how shutdown ends this
// loop.
net::awaitable<void> acceptLoop(tcp::acceptor& acceptor, Context& ctx) {
  for (;;) {
    boost::system::error_code ec;
    tcp::socket socket =
        co_await acceptor.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      if (ec == net::error::operation_aborted || !acceptor.is_open()) co_return;
      continue;
    }
    net::co_spawn(ctx.io, serveConnection(std::move(socket), ctx), net::detached);
  }
}

}  // namespace

// Returns 1 when startup fails and 0 after a shutdown by signal. The services are locals that
// refer to one another, so their order of declaration is also an order of dependency.
int runServer(const ServeOptions& options) {
  setLogLevel(options.log_level);
  ::signal(SIGPIPE, SIG_IGN);
  if (!initCrypto()) {
    std::cerr << "lumenary: could not initialise the random number generator\n";
    return 1;
  }
  std::optional<Store> store;
  try {
    store.emplace(options.data_dir);
  } catch (const DatabaseError& e) {
    std::cerr << "lumenary: " << e.what() << "\n";
    return 1;
  }
  // One server per data directory: a second one would mark the first one's
  // live runs as interrupted and write into the same logs.
  const std::string lock_path = (options.data_dir / "serve.lock").string();
  // The lock lasts as long as the descriptor, which stays open while the server runs; the system
  // drops it when the process ends, even by a crash. The non-blocking request makes a second
  // server fail at once instead of waiting.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lock_fd < 0 || ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    std::cerr << "lumenary: another `lumenary serve` is already using " << options.data_dir.string()
              << "\n";
    return 1;
  }
  // Stored provider keys must open with this data directory's key file; a
  // wrong file fails here, loudly, instead of sending garbage as a key later.
  std::optional<SecretBox> secrets;
  try {
    secrets.emplace(SecretBox::openOrCreate(options.data_dir));
    ModelKeyStore(store->database(), *secrets).verifyAll();
  } catch (const std::exception& e) {
    std::cerr << "lumenary: " << e.what() << "\n";
    return 1;
  }
  Clock clock = systemNowMs;
  // Needs the lock held, and must run before any new run starts: a live run would otherwise be
  // counted as interrupted.
  const int interrupted = recoverInterruptedRuns(*store, clock);
  if (interrupted > 0) {
    logLine(LogLevel::kInfo, std::to_string(interrupted) + " interrupted run(s) marked failed");
  }
  BuildStore builds(store->database());
  NotificationStore notes(store->database());
  const int stalled = recoverInterruptedBuilds(*store, builds, notes, clock());
  if (stalled > 0) {
    logLine(LogLevel::kInfo, std::to_string(stalled) + " interrupted build(s) marked stalled");
  }

  // One thread runs this loop, which is what lets handlers and coroutines share state without
  // locks.
  net::io_context io{1};
  tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  // IPv4 loopback only; the owner check in serveConnection relies on IPv4 addresses.
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), options.port);
  acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the last one succeeded, so the message below reports the first failure.
  // Address reuse lets a restarted server bind while old connections are still winding down.
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "lumenary: cannot listen on 127.0.0.1:" << options.port << ": " << ec.message()
              << "\n";
    return 1;
  }
  // Read back from the socket because port 0 asks the system to choose one.
  const uint16_t port = acceptor.local_endpoint().port();

  AuthConfig auth_config;
  // Options are in seconds and the service counts milliseconds: 3600 becomes 3,600,000.
  auth_config.access_ttl_ms = options.access_token_ttl_s * 1000;
  auth_config.refresh_ttl_ms = options.refresh_token_ttl_s * 1000;
  auth_config.api_token_prefix = std::string(build_settings::kApiTokenPrefix);
  AuthService auth(*store, auth_config, clock);
  RunEngine engine(io, *store, clock);
  // Provider calls run on the client's own thread; their results come back here.
  HttpStreamClient provider_client(
      [&io](std::function<void()> work) { net::post(io, std::move(work)); });
  ProviderSettings provider_settings;
  provider_settings.anthropic_base_url = options.anthropic_base_url;
  provider_settings.openai_base_url = options.openai_base_url;
  provider_settings.connect_timeout_ms = options.provider_connect_timeout_ms;
  provider_settings.idle_timeout_ms = options.provider_idle_timeout_ms;
  provider_settings.retry_backoff_ms = options.provider_retry_backoff_ms;
  provider_settings.context_chars = options.context_chars;
  ModelService model_service(provider_settings, store->database(), *secrets, &provider_client,
                             clock);
  model_service.discoverModels("");
  ApiConfig api_config;
  api_config.port = port;
  api_config.static_dir = options.static_dir;
  api_config.pace = Pace{options.token_delay_ms, options.approval_wait_ms};
  api_config.default_email = defaultEmail();
  api_config.data_dir = options.data_dir;
  api_config.feedback_enabled = options.feedback_enabled;
  api_config.machine = loadMachineIdentity(options.data_dir);
  // A missing identity is not fatal; the server carries on without listing this machine.
  if (!api_config.machine) {
    logLine(LogLevel::kWarn, "cannot keep an install id in " + options.data_dir.string() +
                                 ": this machine is not listed among the devices");
  }
  Api api(*store, auth, engine, model_service, api_config, clock);
  // Mining runs on its own thread; its results come back to this I/O loop.
  rules::RuleMiner miner(
      *store, clock, [&io](rules::RuleMiner::Task task) { net::post(io, std::move(task)); },
      options.mining_delay_ms);
  api.attachRuleMiner(&miner);
  MemoryService memory(options.data_dir, clock);
  api.setMemory(&memory);
  // Every import or sync that changes a user's memory starts a mining pass; the
  // hook runs on the memory worker, the miner is driven from this I/O loop.
  memory.hooks().add([&io, mined = miner.hook()](const std::string& user_id) {
    // The user id is copied into the posted task, since the reference may be gone by the time the
    // task runs.
    net::post(io, [mined, user_id] { mined(user_id); });
  });
  Context ctx{io, api, engine, memory, options, api_config.dev_origin, port};
  // The build engine and the long streams need each other. The engine is built first with a
  // callback that reads this pointer through a reference, and the pointer is filled in once the
  // streams exist; until then the callback does nothing.
  LongStreams* streams = nullptr;
  BuildEngine build_engine(io, *store, builds, notes, clock, options.build_step_ms,
                           [&streams](const std::string& user_id) {
                             if (streams) streams->notificationStored(user_id);
                           });
  LongStreams long_streams(auth, builds, build_engine, notes, ctx.stopping);
  streams = &long_streams;
  ctx.long_streams = &long_streams;
  api.setBuildLauncher([&build_engine](const BuildLaunch& launch, const std::string& user_id,
                                       const std::optional<std::string>& thread_id) {
    build_engine.launch(launch, user_id, thread_id);
  });
  // The mounted handlers capture locals of this function by reference, which holds because
  // requests are served only while io.run() below is active.
  api.mount("builds", [&](const User& user, const Request& request, const Segments& segments) {
    return buildRoute(builds, build_engine, user, request, segments);
  });
  api.mount("ingest", [&](const User& user, const Request& request, const Segments& segments) {
    return ingestRoute(store->database(), &memory, user.id, request, segments, clock());
  });
  api.mount("notifications",
            [&](const User& user, const Request& request, const Segments& segments) {
              return notificationRoute(notes, user, request, segments, clock());
            });

  net::signal_set signals(io, SIGINT, SIGTERM);
  net::steady_timer stop_timer(io);
  signals.async_wait([&](const boost::system::error_code& error, int) {
    if (error) return;
    logLine(LogLevel::kInfo, "shutting down");
    // Set first, so that a stream loop that wakes from here on ends and no connection is kept for
    // another request.
    ctx.stopping = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    engine.interruptAll();
    build_engine.stallAll();
    // Give open streams a moment to send what was just committed.
    stop_timer.expires_after(std::chrono::milliseconds(150));
    // Stopping the loop makes io.run() return even if some connections are still open after the
    // 150 milliseconds.
    stop_timer.async_wait([&](const boost::system::error_code&) { io.stop(); });
  });

  net::co_spawn(io, acceptLoop(acceptor, ctx), net::detached);
  std::printf("listening on http://127.0.0.1:%u\n", static_cast<unsigned>(port));
  // Output to a pipe is buffered, so without the flush a program waiting for this line might not
  // see it. The socket is already listening, so a client may connect as soon as it reads the port.
  std::fflush(stdout);
  logLine(LogLevel::kInfo,
          "data in " + options.data_dir.string() +
              (options.static_dir.empty() ? std::string("; no interface to serve")
                                          : "; serving " + options.static_dir.string()));
  // Blocks until the stop timer ends the loop; the accept loop, the connections and the posted
  // results all run inside this call.
  io.run();
  return 0;
}

}  // namespace lumenary::server
