// Persistent connections to `lumenary serve`: several requests on one socket,
// "Connection: close" honoured, pipelined requests and bodies that arrive in
// pieces answered in order, and streams ending their connection.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "api_fixture.h"
#include "sign_in.h"

namespace lumenary::testing {
namespace {

// The cast to unsigned char is required: std::tolower is undefined for negative values, which a
// plain char can hold for bytes above 127.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// One client socket that stays open across requests. Responses are read by
// Content-Length, or to the end of the stream when there is none.
class Connection {
 public:
  // Connects to the loopback address. The outcome is stored because fatal assertions cannot be
  // used in a constructor; tests check connected() before they send.
  explicit Connection(uint16_t port) : port_(port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Connection() { ::close(fd_); }
  // The destructor closes the descriptor, so a copy would close it twice, possibly after the
  // number was reused for another socket.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }

  // One send() may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection
  // closed by the server into an error return, where a SIGPIPE would kill the test process. The
  // assertion leaves this method, not the calling test.
  void send(const std::string& data) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << "send failed";
      sent += static_cast<size_t>(n);
    }
  }

  // Returns the text without sending it, so tests can join several requests or cut one in pieces.
  // Each extra header must bring its own line ending. A POST with an empty body still states
  // "Content-Length: 0", so the server knows that no body follows.
  std::string request(const std::string& method, const std::string& target,
                      const std::string& extra_headers = "", const std::string& body = "") const {
    std::string text = method + " " + target +
                       " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
                       extra_headers;
    if (!body.empty() || method == "POST") {
      text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    }
    return text + "\r\n" + body;
  }

  // The next response; nothing when the server closed the connection first.
  std::optional<HttpResponse> read(int timeout_ms = 10000) {
    size_t end;
    // The buffer may already hold this response, received together with an earlier one; then
    // nothing is read from the socket. A close before the blank line gives no response, even if
    // part of a head arrived.
    while ((end = wire_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeout_ms)) return std::nullopt;
    }
    HttpResponse response;
    const std::string head = wire_.substr(0, end);
    // Removes the head and its four terminating bytes, leaving the start of the body at the front
    // of the buffer.
    wire_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    // In "HTTP/1.1 200 OK" the version and the space take nine characters, so the code is the
    // three from index 9.
    response.status = std::stoi(head.substr(9, 3));
    // line_end points at the break before the next header, so each line starts two characters
    // later. The head was cut before its blank line, so the last header has no break after it and
    // next becomes npos, which ends the loop.
    while (line_end != std::string::npos && line_end < head.size()) {
      size_t next = head.find("\r\n", line_end + 2);
      std::string line = head.substr(
          line_end + 2, next == std::string::npos ? std::string::npos : next - line_end - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        // For a value that is blank throughout, the search gives npos and the erase empties it.
        value.erase(0, value.find_first_not_of(' '));
        // Names are stored in lower case so lookups do not depend on the server's spelling. If a
        // header is repeated, the last value wins.
        response.headers[lower(line.substr(0, colon))] = value;
      }
      line_end = next;
    }
    const std::string length = response.header("content-length");
    if (!length.empty()) {
      const size_t size = std::stoul(length);
      while (wire_.size() < size) {
        // If the server closes early, the body is returned shorter than announced. The bounds
        // below allow for a buffer smaller than size.
        if (!fill(timeout_ms)) break;
      }
      response.body = wire_.substr(0, size);
      wire_.erase(0, std::min(size, wire_.size()));
    } else {
      // Without a length the body ends where the connection does, so this waits for the close. A
      // silence longer than the timeout throws.
      while (fill(timeout_ms)) {
      }
      response.body = std::move(wire_);
      // A moved-from string has an unspecified value, so it is cleared explicitly before any
      // further read.
      wire_.clear();
    }
    return response;
  }

  // True when the server closes the connection within the time.
  bool closedByServer(int timeout_ms = 5000) {
    // Drains whatever still arrives until the close. The timeout counts for each wait, not for the
    // whole call, and its exception means that the connection is still open.
    try {
      while (fill(timeout_ms)) {
      }
      return true;
    } catch (const std::runtime_error&) {
      return false;
    }
  }

 private:
  // Has three outcomes the callers rely on: true when bytes were added, false when the connection
  // is over, and an exception when nothing came in time. The exception is what keeps a silent
  // server apart from a closed connection.
  bool fill(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) == 0) throw std::runtime_error("timed out");
    char buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // Zero is an orderly close and a negative value an error such as a reset. Both count as the
    // end, as a server that closes with unread input can cause a reset.
    if (n <= 0) return false;
    wire_.append(buffer, static_cast<size_t>(n));
    return true;
  }

  uint16_t port_;
  int fd_ = -1;
  bool connected_ = false;
  std::string wire_;
};

class Connections : public ApiFlow {};

TEST_F(Connections, SeveralRequestsShareOneConnection) {
  const SignedIn user = signInAs(port(), "keep@example.com");
  Connection connection(port());
  ASSERT_TRUE(connection.connected());
  const std::string auth = "Authorization: Bearer " + user.access_token + "\r\n";
  struct Case {
    std::string method, target, headers, body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/health", "", "", 200},
      {"GET", "/", "", "", 200},  // the interface page
      {"GET", "/me", auth, "", 200},
      {"GET", "/me", "", "", 401},  // a refusal keeps the connection too
      {"POST", "/chat", "Content-Type: application/json\r\n", R"({"message":"hi"})", 401},
      {"GET", "/runs/run_missing/events?after_seq=0", auth, "", 404},
      {"GET", "/health", "", "", 200},
  };
  // Each response is read before the next request goes out. The refused POST matters most: unless
  // its body is consumed, those bytes would be taken for the start of the following request.
  for (const Case& c : cases) {
    connection.send(connection.request(c.method, c.target, c.headers, c.body));
    std::optional<HttpResponse> response = connection.read();
    ASSERT_TRUE(response) << c.method << " " << c.target << ": the connection was closed";
    EXPECT_EQ(response->status, c.status) << c.method << " " << c.target << ": " << response->body;
    EXPECT_NE(lower(response->header("connection")), "close") << c.target;
  }
}

TEST_F(Connections, ConnectionCloseIsHonoured) {
  struct Case {
    std::string name, version, headers;
  };
  const Case cases[] = {
      {"HTTP/1.1 asking to close", "HTTP/1.1", "Connection: close\r\n"},
      {"HTTP/1.0 by default", "HTTP/1.0", ""},
  };
  for (const Case& c : cases) {
    Connection connection(port());
    ASSERT_TRUE(connection.connected());
    // Written by hand because request() always states HTTP/1.1, and the version is what varies
    // here.
    connection.send("GET /health " + c.version + "\r\nHost: 127.0.0.1\r\n" + c.headers + "\r\n");
    std::optional<HttpResponse> response = connection.read();
    ASSERT_TRUE(response) << c.name;
    EXPECT_EQ(response->status, 200) << c.name;
    // read() stops at the announced length and does not notice a close, so the end of the
    // connection needs its own check.
    EXPECT_TRUE(connection.closedByServer()) << c.name;
  }
  // HTTP/1.0 that asks for keep-alive gets it.
  Connection connection(port());
  // The second round is the proof: had the server closed after the first answer, there would be no
  // response to read.
  for (int i = 0; i < 2; ++i) {
    connection.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    std::optional<HttpResponse> response = connection.read();
    ASSERT_TRUE(response) << "request " << i;
    EXPECT_EQ(response->status, 200);
  }
}

TEST_F(Connections, PipelinedRequestsAreAnsweredInOrder) {
  Connection connection(port());
  ASSERT_TRUE(connection.connected());
  // A body that looks like a request must stay a body.
  const std::string sneaky = "GET /me HTTP/1.1\r\nHost: x\r\n\r\n";
  connection.send(
      connection.request("POST", "/auth/token", "Content-Type: application/json\r\n", sneaky) +
      connection.request("GET", "/health") + connection.request("GET", "/models"));
  std::optional<HttpResponse> token = connection.read();
  ASSERT_TRUE(token);
  // The body is not valid input for the token route, yet a refusal must still consume it in full.
  EXPECT_EQ(token->status, 400) << token->body;
  std::optional<HttpResponse> health = connection.read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_NE(health->body.find("\"status\":\"ok\""), std::string::npos) << health->body;
  std::optional<HttpResponse> models = connection.read();
  ASSERT_TRUE(models);
  EXPECT_EQ(models->status, 200);
  EXPECT_NE(models->body.find("defaultModelId"), std::string::npos) << models->body;
}

TEST_F(Connections, ABodyArrivingInPiecesIsReadWholeBeforeTheNextRequest) {
  Connection connection(port());
  ASSERT_TRUE(connection.connected());
  const std::string body = R"({"code":"not-a-real-code"})";
  const std::string request =
      connection.request("POST", "/auth/token", "Content-Type: application/json\r\n", body);
  // The head and half the body, a pause, then the rest with the next request.
  const size_t cut = request.size() - body.size() / 2;
  connection.send(request.substr(0, cut));
  // Gives the server time to read the first part by itself; sent back to back, both parts could
  // arrive in one read and the case would not be tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  connection.send(request.substr(cut) + connection.request("GET", "/health"));
  std::optional<HttpResponse> token = connection.read();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->status, 400) << token->body;
  std::optional<HttpResponse> health = connection.read();
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200) << health->body;
}

TEST_F(Connections, AStreamEndsItsConnection) {
  const SignedIn user = signInAs(port(), "stream@example.com");
  Connection connection(port());
  ASSERT_TRUE(connection.connected());
  const std::string body = json{
      {"message", "hello"},
      {"model", "local"},
      {"anonymous", false},
      {"idempotencyKey",
       "keep-alive-stream"}}.dump();
  // A request pipelined behind the stream is not answered: the stream's end
  // is the connection's end.
  connection.send(connection.request("POST", "/chat",
                                     "Content-Type: application/json\r\nAuthorization: Bearer " +
                                         user.access_token +
                                         "\r\nIdempotency-Key: keep-alive-stream\r\n",
                                     body) +
                  connection.request("GET", "/health"));
  // The stream announces no length, so this reads until the server closes. The longer timeout
  // bounds each wait between pieces, not the whole stream.
  std::optional<HttpResponse> stream = connection.read(20000);
  ASSERT_TRUE(stream);
  EXPECT_EQ(stream->status, 200);
  EXPECT_EQ(lower(stream->header("connection")), "close");
  EXPECT_NE(stream->body.find("\"type\":\"done\""), std::string::npos);
  // No value means the connection has ended. If it were open but silent, the read would throw
  // after one second instead.
  EXPECT_FALSE(connection.read(1000).has_value());
}

}  // namespace
}  // namespace lumenary::testing
