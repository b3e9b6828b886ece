/*
 * Sends one HTTP request to a server on the loopback address and hands back either the whole
 * response or its events one at a time. The EventStream constructor connects, sends the request
 * and blocks until the header is in, leaving early body bytes in wire_. From there fill() moves
 * bytes from wire_ to decoded_ and raw_, undoing any chunking, and next() cuts decoded_ into
 * events and parses their data as JSON. httpRequest() runs on the same class but takes raw_ as the
 * body. Failed connections, failed sends and time-outs are thrown as runtime_error.
 */
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

namespace lumenary::testing {
namespace {

int connectTo(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("connect failed");
  }
  return fd;
}

// send may take only part of the data, so the loop resumes at the first unsent byte. MSG_NOSIGNAL
// turns a closed peer into an error return instead of a SIGPIPE that would kill the test process.
void sendAll(int fd, const std::string& data) {
  size_t sent = 0;
  while (sent < data.size()) {
    ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
}

// Reads what is available; false at end of stream.
bool receiveSome(int fd, std::string& into, int timeout_ms) {
  // The time limit covers this one wait, not a whole response. A time-out throws, which keeps it
  // apart from the false returned when the peer closes or recv fails.
  pollfd p{fd, POLLIN, 0};
  int ready = ::poll(&p, 1, timeout_ms);
  if (ready == 0) throw std::runtime_error("timed out waiting for the server");
  char buffer[16384];
  ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  if (n <= 0) return false;
  into.append(buffer, static_cast<size_t>(n));
  return true;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string requestText(uint16_t port, const std::string& method, const std::string& target,
                        const Headers& headers, const std::string& body) {
  std::string text = method + " " + target +
                     " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) text += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") {
    text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

}  // namespace

EventStream::EventStream(uint16_t port, const std::string& method, const std::string& target,
                         const Headers& headers, const std::string& body) {
  fd_ = connectTo(port);
  sendAll(fd_, requestText(port, method, target, headers, body));
  size_t end;
  while ((end = wire_.find("\r\n\r\n")) == std::string::npos) {
    if (!receiveSome(fd_, wire_, 10000)) throw std::runtime_error("connection closed early");
  }
  std::string head = wire_.substr(0, end);
  wire_.erase(0, end + 4);
  size_t line_end = head.find("\r\n");
  std::string status_line = head.substr(0, line_end);
  // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the code is the three
  // from index 9.
  status_ = std::stoi(status_line.substr(9, 3));
  size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
  while (pos < head.size()) {
    size_t next = head.find("\r\n", pos);
    if (next == std::string::npos) next = head.size();
    std::string line = head.substr(pos, next - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      // Names are stored in lower case and header() looks them up as given, so its callers must
      // pass lower case. A repeated header keeps its last value.
      headers_[lower(line.substr(0, colon))] = value;
    }
    pos = next + 2;
  }
  chunked_ = lower(header("transfer-encoding")).find("chunked") != std::string::npos;
}

EventStream::~EventStream() {
  if (fd_ >= 0) ::close(fd_);
}

std::string EventStream::header(const std::string& name) const {
  auto it = headers_.find(name);
  return it == headers_.end() ? std::string() : it->second;
}

bool EventStream::fill(int timeout_ms) {
  if (ended_) return false;
  for (;;) {
    if (!chunked_) {
      if (!wire_.empty()) {
        decoded_ += wire_;
        raw_ += wire_;
        wire_.clear();
        return true;
      }
      // Without chunking, the end of the body is the server closing the connection, which the
      // Connection: close in the request asks for.
      if (!receiveSome(fd_, wire_, timeout_ms)) {
        ended_ = true;
        return false;
      }
      continue;
    }
    size_t line_end = wire_.find("\r\n");
    if (line_end != std::string::npos) {
      size_t size = std::stoul(wire_.substr(0, line_end), nullptr, 16);
      if (size == 0) {
        ended_ = true;
        return false;
      }
      // The data and its trailing CRLF must be complete before anything is taken. For
      // "5\r\nhello\r\n" line_end is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed; with fewer, wire_
      // stays untouched and more is read.
      if (wire_.size() >= line_end + 2 + size + 2) {
        std::string chunk = wire_.substr(line_end + 2, size);
        wire_.erase(0, line_end + 2 + size + 2);
        decoded_ += chunk;
        raw_ += chunk;
        return true;
      }
    }
    if (!receiveSome(fd_, wire_, timeout_ms)) {
      ended_ = true;
      return false;
    }
  }
}

std::optional<nlohmann::json> EventStream::next(int timeout_ms) {
  for (;;) {
    size_t end = decoded_.find("\n\n");
    bool final_piece = false;
    if (end == std::string::npos) {
      // A body that ends without a closing blank line still yields its last event; the call after
      // that finds decoded_ empty and returns nothing.
      if (fill(timeout_ms)) continue;
      if (decoded_.empty()) return std::nullopt;
      end = decoded_.size();
      final_piece = true;
    }
    std::string event = decoded_.substr(0, end);
    decoded_.erase(0, final_piece ? decoded_.size() : end + 2);
    std::string data;
    bool any = false;
    size_t pos = 0;
    while (pos <= event.size()) {
      size_t next_line = event.find('\n', pos);
      if (next_line == std::string::npos) next_line = event.size();
      std::string line = event.substr(pos, next_line - pos);
      pos = next_line + 1;
      size_t first = line.find_first_not_of(" \t\r");
      size_t last = line.find_last_not_of(" \t\r");
      line = first == std::string::npos ? "" : line.substr(first, last - first + 1);
      if (line.rfind("data:", 0) != 0) continue;
      std::string value = line.substr(5);
      value.erase(0, value.find_first_not_of(" \t"));
      if (any) data += "\n";
      data += value;
      any = true;
    }
    // An event without data, such as a comment sent as a keep-alive, is passed over and the loop
    // looks for the next one.
    if (!data.empty()) return nlohmann::json::parse(data);
  }
}

std::vector<nlohmann::json> EventStream::rest(int timeout_ms) {
  std::vector<nlohmann::json> out;
  while (auto record = next(timeout_ms)) out.push_back(*record);
  return out;
}

HttpResponse httpRequest(uint16_t port, const std::string& method, const std::string& target,
                         const Headers& headers, const std::string& body) {
  EventStream stream(port, method, target, headers, body);
  HttpResponse response;
  response.status = stream.status();
  response.body = stream.readBody();
  for (const char* name :
       {"content-type", "x-request-id", "location", "x-run-id", "x-thread-id", "idempotency-key",
        "access-control-allow-origin", "access-control-allow-headers", "cache-control",
        "content-security-policy", "x-frame-options"}) {
    if (std::string value = stream.header(name); !value.empty()) response.headers[name] = value;
  }
  return response;
}

}  // namespace lumenary::testing
