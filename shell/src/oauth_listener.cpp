#include "oauth_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "file_io.h"
#include "url_opener.h"
#include "url_scope.h"

namespace lumenary {

namespace {

bool is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

void send_page(int fd) {
  // Back to a blocking socket with a short send limit: the page is small.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  timeval limit{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof(limit));
  const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                               std::to_string(kSignInPage.size()) +
                               "\r\nConnection: close\r\n\r\n" + std::string(kSignInPage);
  std::string_view rest = response;
  while (!rest.empty()) {
    ssize_t sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    if (sent <= 0) return;  // the browser went away; the outcome stands
    rest.remove_prefix(static_cast<size_t>(sent));
  }
}

constexpr size_t kRequestBufferSize = 4096;

// One accepted connection that has not yet delivered its request line.
struct PendingConnection {
  std::unique_ptr<Socket> socket;
  std::string received;
  std::chrono::steady_clock::time_point first_byte{};
};

enum class ReadState { kWaiting, kRequest, kDropped };

// Reads what is available. A request is ready once a line feed arrived, the
// buffer is full, or the peer closed after sending something; a connection
// that closes (or fails) before sending anything is dropped.
ReadState read_available(PendingConnection& connection) {
  char buffer[kRequestBufferSize];
  for (;;) {
    const size_t room = kRequestBufferSize - connection.received.size();
    const ssize_t count = ::recv(connection.socket->get(), buffer, room, 0);
    if (count > 0) {
      if (connection.received.empty()) connection.first_byte = std::chrono::steady_clock::now();
      connection.received.append(buffer, static_cast<size_t>(count));
      if (connection.received.find('\n') != std::string::npos ||
          connection.received.size() >= kRequestBufferSize) {
        return ReadState::kRequest;
      }
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return ReadState::kWaiting;
    return connection.received.empty() ? ReadState::kDropped : ReadState::kRequest;
  }
}

CommandOutcome answer_request(PendingConnection& connection) {
  const std::string request = decode_utf8_lossy(connection.received);
  send_page(connection.socket->get());
  return callback_outcome(request);
}

bool is_web_url(std::string_view url) {
  auto starts_with = [&](std::string_view prefix) {
    if (url.size() < prefix.size()) return false;
    for (size_t index = 0; index < prefix.size(); ++index) {
      const char c = url[index];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != prefix[index]) return false;
    }
    return true;
  };
  return (starts_with("http://") || starts_with("https://")) && opener_url_allowed(url);
}

}  // namespace

std::optional<std::string> query_param(std::string_view query, std::string_view name) {
  size_t start = 0;
  for (;;) {
    const size_t end = query.find('&', start);
    std::string_view piece =
        query.substr(start, end == std::string_view::npos ? query.npos : end - start);
    const size_t equals = piece.find('=');
    std::string_view key = piece.substr(0, equals);
    if (key == name) {
      return std::string(equals == std::string_view::npos ? std::string_view()
                                                          : piece.substr(equals + 1));
    }
    if (end == std::string_view::npos) return std::nullopt;
    start = end + 1;
  }
}

std::string request_target(std::string_view request) {
  std::string_view line = request.substr(0, request.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  size_t index = 0;
  auto next_word = [&]() -> std::string_view {
    while (index < line.size() && is_white_space(line[index])) ++index;
    const size_t begin = index;
    while (index < line.size() && !is_white_space(line[index])) ++index;
    return line.substr(begin, index - begin);
  };
  next_word();
  return std::string(next_word());
}

std::string_view target_query(std::string_view target) {
  const size_t question = target.find('?');
  if (question == std::string_view::npos) return {};
  std::string_view rest = target.substr(question + 1);
  return rest.substr(0, rest.find('?'));
}

CommandOutcome callback_outcome(std::string_view request) {
  const std::string target = request_target(request);
  const std::string_view query = target_query(target);
  if (auto error = query_param(query, "error"))
    return CommandOutcome::Failure("Login failed: " + *error);
  auto code = query_param(query, "code");
  if (!code) return CommandOutcome::Failure("Login callback missing the authorization code");
  const std::string state = query_param(query, "state").value_or("");
  using nlohmann::json;
  return CommandOutcome::Ok("{\"code\":" + json(*code).dump() + ",\"state\":" + json(state).dump() +
                            "}");
}

CommandOutcome oauth_capture_code(const std::string& authorize_url,
                                  const OAuthListenerOptions& options) {
  // The address goes to the system URL opener: a web page, nothing else.
  if (!is_web_url(authorize_url)) return CommandOutcome::Failure(kNotAWebAddress);
  const std::string address = "127.0.0.1:" + std::to_string(options.port);
  Socket listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) {
    return CommandOutcome::Failure("Could not bind " + address +
                                   " for the login callback: " + os_error_text(errno));
  }
  // As usual for servers on Unix: lets a new sign-in bind while an earlier
  // connection is in TIME_WAIT; a port held by a listener still fails.
  int yes = 1;
  ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in socket_address{};
  socket_address.sin_family = AF_INET;
  socket_address.sin_port = htons(static_cast<uint16_t>(options.port));
  socket_address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&socket_address),
             sizeof(socket_address)) != 0 ||
      ::listen(listener.get(), 128) != 0) {
    return CommandOutcome::Failure("Could not bind " + address +
                                   " for the login callback: " + os_error_text(errno));
  }
  const int flags = ::fcntl(listener.get(), F_GETFL);
  if (flags < 0 || ::fcntl(listener.get(), F_SETFL, flags | O_NONBLOCK) != 0) {
    return CommandOutcome::Failure(os_error_text(errno));
  }

  // The outcome of the browser start is not examined: the user can open the
  // address by other means while we wait.
  if (options.open_browser) {
    options.open_browser(authorize_url);
  } else {
    (void)spawn_detached({url_opener_command(), authorize_url});
  }

  // Browsers open speculative connections to likely next addresses and may
  // leave them silent or close them unused: every accepted connection is
  // watched, and the first one that delivers a request line ends the wait.
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + options.wait;
  std::deque<PendingConnection> pending;
  for (;;) {
    if (options.stop != nullptr && options.stop->raised()) {
      return CommandOutcome::Failure(kSignInStopped);
    }
    const auto now = Clock::now();
    if (now > deadline) return CommandOutcome::Failure("Timed out waiting for the login callback.");

    // A connection that sent part of a line and then stalled counts as its request.
    for (auto& connection : pending) {
      if (!connection.received.empty() && now - connection.first_byte >= options.receive_timeout) {
        return answer_request(connection);
      }
    }

    std::vector<pollfd> entries;
    entries.push_back({listener.get(), POLLIN, 0});
    if (options.stop != nullptr && options.stop->fd() >= 0) {
      entries.push_back({options.stop->fd(), POLLIN, 0});
    }
    const size_t first_connection = entries.size();
    for (const auto& connection : pending) entries.push_back({connection.socket->get(), POLLIN, 0});
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
    const auto timeout = std::min(left, options.poll_interval);
    if (::poll(entries.data(), entries.size(), static_cast<int>(timeout.count()) + 1) < 0 &&
        errno != EINTR) {
      return CommandOutcome::Failure("Login callback accept failed: " + os_error_text(errno));
    }

    for (size_t index = pending.size(); index-- > 0;) {
      if (entries[first_connection + index].revents == 0) continue;
      switch (read_available(pending[index])) {
        case ReadState::kWaiting:
          break;
        case ReadState::kRequest:
          return answer_request(pending[index]);
        case ReadState::kDropped:
          pending.erase(pending.begin() + static_cast<std::ptrdiff_t>(index));
          break;
      }
    }

    for (;;) {
      int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        pending.push_back({std::make_unique<Socket>(fd), {}, {}});
        // Bounded: the oldest silent connection makes room for a new one.
        if (pending.size() > options.max_pending_connections) pending.pop_front();
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) break;
      return CommandOutcome::Failure("Login callback accept failed: " + os_error_text(errno));
    }
  }
}

}  // namespace lumenary
