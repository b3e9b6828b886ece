/*
 * Accepts loopback connections and runs each one as its own coroutine on the shared io_context.
 * listen must succeed before start, because start spawns the accept loop on the acceptor that
 * listen opened. For each request, a connection reads the head, offers it to the stream routes,
 * reads the body, offers the request to the stream routes again, and only then calls answer_. stop
 * closes the acceptor and sets stopping_, which turns off keep-alive for requests read after that.
 */
#include "http/server.h"

#include <unistd.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdint>
#include <limits>

#include "base/ids.h"
#include "base/log.h"
#include "build_settings.h"
#include "http/json_response.h"
#include "http/limits.h"
#include "http/peer_check.h"

namespace lumenary::server {
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

constexpr auto kIdleTimeout = std::chrono::seconds(120);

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

// Called when only the head has been read, so the body copied here is still empty; serveConnection
// fills it in after the full read. A target of "/a?b=1" gives the path "/a" and the query "b=1".
Request toRequest(const http::request<http::string_body>& message) {
  Request request;
  request.method = std::string(message.method_string());
  std::string target(message.target());
  size_t question = target.find('?');
  request.path = target.substr(0, question);
  if (question != std::string::npos) request.query = target.substr(question + 1);
  for (const auto& field : message) {
    std::string name(field.name_string());
    // HTTP field names ignore case, so they are stored in lower case and must be looked up that
    // way, as "origin" is below. The cast to unsigned char keeps tolower defined for bytes above
    // 127.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    request.headers.emplace(name, std::string(field.value()));
  }
  request.body = message.body();
  return request;
}

// A template because it serves both the full message in writeResponse and the StreamHead that a
// stream handler passes to decorate.
template <class Message>
void commonHeaders(Message& message, const std::string& dev_origin, const Request& request,
                   const std::string& request_id) {
  message.set("x-request-id", request_id);
  message.set(http::field::server, "lumenary/" + std::string(build_settings::kVersion));
  const std::string origin = request.header("origin");
  // The match is exact, and an empty Origin is ruled out first, so an empty dev_origin turns the
  // cross-origin headers off altogether.
  if (!origin.empty() && origin == dev_origin) {
    message.set(http::field::access_control_allow_origin, origin);
    message.set(http::field::vary, "Origin");
    message.set(http::field::access_control_allow_methods,
                "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    message.set(http::field::access_control_allow_headers,
                "Authorization, Content-Type, Idempotency-Key");
    message.set(http::field::access_control_expose_headers,
                "x-request-id, x-run-id, x-thread-id, idempotency-key");
    message.set(http::field::access_control_max_age, "600");
  }
}

// Takes its arguments by reference and starts only when awaited, so the caller must keep them
// alive until the co_await is over.
net::awaitable<void> writeResponse(beast::tcp_stream& stream, const std::string& dev_origin,
                                   const Request& request, const Response& response,
                                   const std::string& request_id, bool keep_alive,
                                   unsigned version) {
  http::response<http::string_body> message{static_cast<http::status>(response.status), version};
  commonHeaders(message, dev_origin, request, request_id);
  if (!response.content_type.empty()) message.set(http::field::content_type, response.content_type);
  // set replaces a field of the same name, so a header from the route wins over a common one, and
  // the last of two equal names stays.
  for (const auto& [name, value] : response.headers) message.set(name, value);
  message.keep_alive(keep_alive);
  message.body() = response.body;
  // Derives the length headers from the body, so it has to follow the assignment of the body.
  message.prepare_payload();
  co_await http::async_write(stream, message, net::use_awaitable);
}

}  // namespace

// io and streams are kept as references and must outlive the server; answer and dev_origin are
// owned.
HttpServer::HttpServer(net::io_context& io, Answer answer, const StreamRoutes& streams,
                       std::string dev_origin)
    : io_(io),
      answer_(std::move(answer)),
      streams_(streams),
      dev_origin_(std::move(dev_origin)),
      acceptor_(io) {}

bool HttpServer::listen(uint16_t port, std::string& error) {
  boost::system::error_code ec;
  const tcp::endpoint endpoint(net::ip::make_address_v4("127.0.0.1"), port);
  acceptor_.open(endpoint.protocol(), ec);
  // Has to be set before bind to have an effect: it lets a restarted server take the port while
  // old connections are still in TIME_WAIT. Each step is skipped once ec is set, so the caller
  // gets the first failure.
  if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_.bind(endpoint, ec);
  if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    error = ec.message();
    return false;
  }
  // Read back from the socket, since with port 0 the system picks the number.
  port_ = acceptor_.local_endpoint().port();
  return true;
}

// The spawned coroutines use this object's members and nobody waits for them, so the server must
// outlive them all.
void HttpServer::start() { net::co_spawn(io_, acceptLoop(), net::detached); }

void HttpServer::stop() {
  stopping_ = true;
  boost::system::error_code ignored;
  acceptor_.close(ignored);
}

net::awaitable<void> HttpServer::serveConnection(tcp::socket socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  const auto local = socket.local_endpoint(ec);
  if (ec) co_return;
  // Only the user who started the server may talk to it; unknown owners are refused.
  if (!remote.address().is_v4() || !local.address().is_v4()) co_return;  // we listen on IPv4 only
  // The two address and port pairs together identify the connection whose owner is looked up. This
  // happens once, before anything is read, and holds for all requests on the connection.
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
  // Lives outside the loop because a read may take in bytes of the next request; they wait here
  // for the next pass. The parser, in contrast, serves a single message and is made anew each
  // time.
  beast::flat_buffer buffer;
  try {
    for (;;) {
      HeaderParser parser;
      // The head is read under no real body limit (Beast refuses every length
      // against an empty limit) so that every request is logged before
      // anything refuses it; a declared length is then held to the upload
      // limit, and every other request to the small one below.
      parser.body_limit(std::numeric_limits<std::uint64_t>::max());
      // Sets one deadline, not a limit per read: the wait for the next request, its head, its body
      // and a whole answer share these 120 seconds unless something sets the timer again.
      stream.expires_after(kIdleTimeout);
      co_await http::async_read_header(stream, buffer, parser, net::use_awaitable);
      logLine(LogLevel::kDebug, requestLine(parser.get()));
      if (auto length = parser.content_length(); length && *length > kUploadLimitBytes) {
        // Thrown, not answered: the catch below logs the refusal and the connection is closed.
        throw boost::system::system_error(http::error::body_limit);
      }
      // Built here, used by every answer of this request.
      std::string request_id = "req_" + randomHex(8);
      Exchange exchange{io_,
                        stream,
                        buffer,
                        parser,
                        toRequest(parser.get()),
                        request_id,
                        parser.get().version(),
                        false,
                        stopping_,
                        {},
                        {}};
      // Both callbacks hold exchange by reference, and it is rebuilt on every pass, so a handler
      // must not keep them after it has finished.
      exchange.decorate = [this, &exchange](StreamHead& head) {
        commonHeaders(head, dev_origin_, exchange.request, exchange.request_id);
      };
      exchange.respond = [this, &exchange](const Response& response, bool keep_alive) {
        return writeResponse(exchange.stream, dev_origin_, exchange.request, response,
                             exchange.request_id, keep_alive, exchange.version);
      };
      // Asked before the body is read, so a handler can take a body over kBodyLimitBytes from the
      // stream itself. The connection ends afterwards in any case, so body bytes left behind are
      // never taken for the next request.
      if (const StreamRoute* route = streams_.find(exchange.request, false)) {
        co_await route->handler(exchange);
        break;
      }
      // From here on the small limit applies. Beast compares a declared length with the limit
      // while it reads the head, when the limit was still at its maximum, so the length is checked
      // again by hand. A chunked body declares none and is held to the limit as it is read.
      parser.body_limit(kBodyLimitBytes);
      if (auto length = parser.content_length(); length && *length > kBodyLimitBytes) {
        throw boost::system::system_error(http::error::body_limit);
      }
      co_await http::async_read(stream, buffer, parser, net::use_awaitable);
      exchange.request.body = parser.get().body();
      const Request& request = exchange.request;
      // HTTP/1.1 keeps the connection unless the client says "Connection:
      // close" (HTTP/1.0 only when it asks for keep-alive). The request's body
      // has been read whole, so the next request starts at the next byte.
      const bool keep_alive = parser.get().keep_alive() && !stopping_;
      exchange.keep_alive = keep_alive;

      if (const StreamRoute* route = streams_.find(request, true)) {
        // Named first: g++ 12 mishandles co_await inside a condition.
        const bool goes_on = co_await route->handler(exchange);
        // The handler has dealt with the request itself, so answer_ must not run for it as well.
        if (goes_on) continue;
        break;
      }
      Response response;
      // A throw from the handler costs only this request: the client gets a general 500, the
      // details go to the log, and the connection may go on. Without this catch the outer one
      // would end the connection with no answer.
      try {
        response = answer_(request);
      } catch (const std::exception& e) {
        logLine(LogLevel::kError,
                "request failed: " + request.method + " " + request.path + ": " + e.what());
        response = errorResponse(500, "The local API hit an internal error", "INTERNAL_ERROR");
      }
      co_await writeResponse(stream, dev_origin_, request, response, request_id, keep_alive,
                             exchange.version);
      if (!keep_alive) break;
    }
  } catch (const boost::system::system_error& e) {
    const auto code = e.code();
    // Reached from the two throws above and from Beast when a chunked body outgrows the limit. The
    // codes in the next branch are ordinary ways for a connection to end, such as a client leaving
    // or the deadline passing, and are not logged.
    if (code == http::error::body_limit) {
      logLine(LogLevel::kWarn, "refused a request body over the size limit");
    } else if (code != http::error::end_of_stream && code != net::error::eof &&
               code != beast::error::timeout && code != net::error::connection_reset &&
               code != net::error::broken_pipe && code != net::error::operation_aborted) {
      logLine(LogLevel::kDebug, std::string("connection ended: ") + code.message());
    }
  } catch (const std::exception& e) {
    logLine(LogLevel::kError, std::string("connection failed: ") + e.what());
  }
  // Every way out of the loop, normal or by exception, comes through here. The result in ec is not
  // looked at, since the peer may already be gone.
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

net::awaitable<void> HttpServer::acceptLoop() {
  for (;;) {
    boost::system::error_code ec;
    // redirect_error puts a failure into ec; as an exception it would leave the loop and end
    // accepting for good.
    tcp::socket socket =
        co_await acceptor_.async_accept(net::redirect_error(net::use_awaitable, ec));
    if (ec) {
      // Closing the acceptor in stop completes the pending accept with operation_aborted, which is
      // how this loop ends.
      if (ec == net::error::operation_aborted || !acceptor_.is_open()) co_return;
      continue;
    }
    net::co_spawn(io_, serveConnection(std::move(socket)), net::detached);
  }
}

}  // namespace lumenary::server
