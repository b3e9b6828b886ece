#include "oauth_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "file_io.h"
#include "url_opener.h"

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

CommandOutcome handle_connection(int fd, const OAuthListenerOptions& options) {
  Socket connection(fd);
  // The accepted socket is blocking; wait a short while for the request so a
  // browser that writes a moment after connecting is not lost.
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(options.receive_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>((options.receive_timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
  char buffer[4096] = {};
  ssize_t count;
  do {
    count = ::recv(fd, buffer, sizeof(buffer), 0);
  } while (count < 0 && errno == EINTR);
  const std::string request = decode_utf8_lossy(std::string_view(buffer, count > 0 ? count : 0));
  send_page(fd);
  return callback_outcome(request);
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

  const auto deadline = std::chrono::steady_clock::now() + options.wait;
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      return CommandOutcome::Failure("Timed out waiting for the login callback.");
    }
    int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return handle_connection(fd, options);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED) {
      std::this_thread::sleep_for(options.poll_interval);
      continue;
    }
    return CommandOutcome::Failure("Login callback accept failed: " + os_error_text(errno));
  }
}

}  // namespace lumenary
