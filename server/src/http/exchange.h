// One request on a connection, for the operations that write their answer
// themselves: event streams, and uploads that read their own body. The
// connection loop finds them in the stream table before the route table.
// Include only from code that is built with the network layer.
#pragma once

// clang-format off
#include "base/asio.h"  // first: it must precede every other Boost header
// clang-format on

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <functional>
#include <string>
#include <vector>

#include "http/http_types.h"

namespace lumenary::server {

using StreamHead = boost::beast::http::response<boost::beast::http::empty_body>;
using HeaderParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

struct Exchange {
  net::io_context& io;
  boost::beast::tcp_stream& stream;
  boost::beast::flat_buffer& buffer;
  // The head is read; the body too, unless the route reads it itself.
  HeaderParser& parser;
  Request request;
  std::string request_id;
  unsigned version = 11;
  bool keep_alive = false;  // what the client allows once the answer is whole
  const bool& stopping;     // the server is shutting down
  // Adds the headers every answer carries (request id, server, CORS).
  std::function<void(StreamHead&)> decorate;
  // Writes one whole response with those headers.
  std::function<net::awaitable<void>(const Response&, bool keep_alive)> respond;
};

// Answers true when the connection may carry another request.
using StreamHandler = std::function<net::awaitable<bool>(Exchange&)>;

struct StreamRoute {
  std::string method;
  std::function<bool(const Request&)> matches;  // on the raw path and query
  StreamHandler handler;
  bool reads_body = false;  // the handler reads the body itself (uploads)
};

class StreamRoutes {
 public:
  void add(StreamRoute route) { routes_.push_back(std::move(route)); }
  // The route for a request whose head alone is known (`reads_body` routes)
  // or whose body was read whole (the others).
  const StreamRoute* find(const Request& request, bool body_read) const {
    for (const StreamRoute& route : routes_) {
      if (route.reads_body == body_read) continue;
      if (route.method == request.method && route.matches(request)) return &route;
    }
    return nullptr;
  }

 private:
  std::vector<StreamRoute> routes_;
};

}  // namespace lumenary::server
