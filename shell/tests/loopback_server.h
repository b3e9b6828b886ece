// Test fixture: a one-connection-at-a-time TCP server on 127.0.0.1 whose
// behaviour per connection is a function of the test. Runs on its own thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace lumenary::testing {

// Loops because send may take only part of the text. MSG_NOSIGNAL turns a write to a closed peer
// into an error return, where SIGPIPE would end the test process.
inline bool send_text(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t sent = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    text.remove_prefix(static_cast<size_t>(sent));
  }
  return true;
}

// Reads one HTTP request (head plus a Content-Length body).
inline std::string read_http_request(int fd) {
  std::string data;
  char buffer[4096];
  // npos means the end of the head has not been seen yet; afterwards this is the total size to
  // wait for.
  size_t expected = std::string::npos;
  for (;;) {
    if (expected != std::string::npos && data.size() >= expected) return data;
    ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
    if (count <= 0) return data;
    data.append(buffer, static_cast<size_t>(count));
    if (expected == std::string::npos) {
      auto end = data.find("\r\n\r\n");
      if (end == std::string::npos) continue;
      size_t length = 0;
      auto header = data.find("Content-Length: ");
      // A match beyond the end of the head belongs to the body and must not count.
      if (header != std::string::npos && header < end) {
        // 16 is the length of "Content-Length: " with its space; stoul stops at the carriage
        // return.
        length = std::stoul(data.substr(header + 16));
      }
      expected = end + 4 + length;
    }
  }
}

// Waits until the peer closes the connection; false on time-out.
inline bool wait_for_peer_close(int fd, int timeout_ms) {
  char buffer[256];
  for (;;) {
    pollfd entry{fd, POLLIN, 0};
    // The time-out applies to each poll, so incoming data starts it afresh.
    if (::poll(&entry, 1, timeout_ms) <= 0) return false;
    ssize_t count = ::recv(fd, buffer, sizeof(buffer), 0);
    // Zero is an orderly close and a negative result, such as a reset, counts as closed too.
    if (count <= 0) return true;
  }
}

class LoopbackServer {
 public:
  using Handler = std::function<void(int fd)>;

  explicit LoopbackServer(Handler handler, int port = 0) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             ::listen(listener_, 8) == 0;
    // With port 0 the kernel picks a free port, so the real number has to be read back.
    socklen_t size = sizeof(address);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    // Started last, since serve() uses the listener at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    // The flag is set before the join so that serve() can end, and the listener is closed only
    // after it, when no thread still polls it. A handler that never returns would block here.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
  }

  bool bound() const { return bound_; }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  void serve() {
    while (!stopping_) {
      pollfd entry{listener_, POLLIN, 0};
      // Wakes every 100 ms to look at the stop flag again.
      if (::poll(&entry, 1, 100) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // Runs on the server's thread, and the connection closes as soon as it returns; a handler
      // must not close fd itself.
      handler_(fd);
      ::close(fd);
    }
  }

  Handler handler_;
  int listener_ = -1;
  int port_ = 0;
  bool bound_ = false;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace lumenary::testing
