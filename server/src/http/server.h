// The listener and the connection loop: accepts on 127.0.0.1 only, refuses
// connections from other users, reads each request under the size limits,
// and answers from the stream table or the route table. It knows no
// operation by name. Runs on one I/O thread.
#pragma once

// clang-format off
#include "base/asio.h"  // first: it must precede every other Boost header
// clang-format on

#include <cstdint>
#include <functional>
#include <string>

#include "http/exchange.h"
#include "http/http_types.h"

namespace lumenary::server {

class HttpServer {
 public:
  // Answers one request whose body was read whole.
  using Answer = std::function<Response(const Request&)>;

  HttpServer(net::io_context& io, Answer answer, const StreamRoutes& streams,
             std::string dev_origin);

  // Binds 127.0.0.1:port (0: any free port); false with the reason in `error`.
  bool listen(uint16_t port, std::string& error);
  uint16_t port() const { return port_; }
  void start();
  // Stops accepting; open connections see `stopping()` and wind down.
  void stop();
  const bool& stopping() const { return stopping_; }

 private:
  net::awaitable<void> acceptLoop();
  net::awaitable<void> serveConnection(tcp::socket socket);

  net::io_context& io_;
  Answer answer_;
  const StreamRoutes& streams_;
  std::string dev_origin_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  bool stopping_ = false;
};

}  // namespace lumenary::server
