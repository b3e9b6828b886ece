/*
 * Accepts connections on a loopback port and answers each one on its own thread with a canned HTTP
 * response written by hand to the raw descriptor. The serve method reads one request through
 * Beast, records model calls, takes the oldest queued reply and plays it as server-sent events
 * inside HTTP chunks, in the format chosen from the request path. The tests and the connection
 * threads share the reply queue, the request log and the model list under the mutex in State,
 * while the counters are atomics. The destructor stops accepting first and then waits for the
 * connections still running.
 */
#include "fake_provider.h"

// clang-format off
#include <utility>  // Boost 1.74's Asio needs it first
// clang-format on

#include <poll.h>
#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>

namespace lumenary::testing {
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using nlohmann::json;

// The mutex guards replies, requests and models, which tests and connection threads touch at the
// same time. The io_context and the acceptor are set up in the constructor before the accepting
// thread starts, so they are used without it. The acceptor refers to io, so io is declared first
// and destroyed last.
struct FakeProvider::State {
  mutable std::mutex mutex;
  std::deque<FakeReply> replies;
  std::vector<ReceivedRequest> requests;
  std::vector<std::string> models = {"fake-small", "fake-large"};
  net::io_context io;
  std::unique_ptr<tcp::acceptor> acceptor;
};

namespace {

// Formats one server-sent event; the blank line at the end is what dispatches it. An empty event
// name drops the "event:" line, which is how the chat format is written. dump() without an indent
// gives a single line and escapes newlines inside strings, so one "data:" line is enough for any
// text.
std::string sse(const std::string& event, const json& data) {
  std::string out;
  if (!event.empty()) out += "event: " + event + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

// Wraps bytes as one HTTP chunk with its length in hexadecimal: 26 bytes are preceded by "1a".
// Empty input would produce "0\r\n\r\n", the end of the whole body, so callers pass non-empty
// text.
std::string chunk(const std::string& bytes) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", bytes.size());
  return size + bytes + "\r\n";
}

// Waits `ms`; false as soon as the client has closed its end.
bool waitWhileConnected(int fd, int ms) {
  // A fixed deadline on the steady clock keeps the total wait at `ms` however often poll returns
  // early, and a change of the wall clock doesn't affect it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    until - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) return true;
    // POLLRDHUP reports that the peer has shut down its writing side, even when unread bytes are
    // still waiting in front of the end of the stream.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    // A timeout or an interrupted call isn't taken as a disconnect; the loop goes round and works
    // out the remaining time again.
    int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready > 0) {
      if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return false;
      char byte;
      // MSG_PEEK leaves any byte in place and MSG_DONTWAIT keeps the call from blocking past the
      // deadline. Only a result of 0, the end of the stream, means the client has gone.
      if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) return false;
    }
  }
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a write to a closed
// connection into an error return; without it SIGPIPE would by default end the whole test process.
bool sendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

// Opens the message and its text block at index 0, which the later deltas and the stop event refer
// to. The output count of 1 is only a starting value; anthropicEnd sends the reply's real figure
// in message_delta.
std::string anthropicStart(const FakeReply& r) {
  std::string out;
  out += sse("message_start", {{"type", "message_start"},
                               {"message",
                                {{"id", "msg_fake"},
                                 {"type", "message"},
                                 {"role", "assistant"},
                                 {"content", json::array()},
                                 {"usage",
                                  {{"input_tokens", r.input},
                                   {"cache_creation_input_tokens", r.cache_write},
                                   {"cache_read_input_tokens", r.cache_read},
                                   {"output_tokens", 1}}}}}});
  out += sse("content_block_start", {{"type", "content_block_start"},
                                     {"index", 0},
                                     {"content_block", {{"type", "text"}, {"text", ""}}}});
  out += sse("ping", {{"type", "ping"}});
  return out;
}

std::string chatStart() {
  return sse("", {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion.chunk"},
                  {"choices",
                   {{{"index", 0},
                     {"delta", {{"role", "assistant"}, {"content", ""}}},
                     {"finish_reason", nullptr}}}}});
}

std::string anthropicPiece(const std::string& text) {
  return sse("content_block_delta", {{"type", "content_block_delta"},
                                     {"index", 0},
                                     {"delta", {{"type", "text_delta"}, {"text", text}}}});
}

std::string anthropicEnd(const FakeReply& r) {
  return sse("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}) +
         sse("message_delta", {{"type", "message_delta"},
                               {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                               {"usage", {{"output_tokens", r.output}}}}) +
         sse("message_stop", {{"type", "message_stop"}});
}

std::string chatPiece(const std::string& text) {
  return sse("", {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion.chunk"},
                  {"choices",
                   {{{"index", 0}, {"delta", {{"content", text}}}, {"finish_reason", nullptr}}}}});
}

// Sends the finish reason, then a usage chunk with no choices, then the plain [DONE] marker, which
// isn't JSON and so bypasses sse(). Cached tokens count as part of the prompt here: the default
// reply gives 21 + 5 = 26 prompt tokens, 7 completion tokens and a total of 33, with 5 reported as
// cached. The cache write figure isn't sent in this format.
std::string chatEnd(const FakeReply& r) {
  return sse("", {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion.chunk"},
                  {"choices",
                   {{{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}}}}}) +
         sse("", {{"id", "chatcmpl-fake"},
                  {"object", "chat.completion.chunk"},
                  {"choices", json::array()},
                  {"usage",
                   {{"prompt_tokens", r.input + r.cache_read},
                    {"completion_tokens", r.output},
                    {"total_tokens", r.input + r.cache_read + r.output},
                    {"prompt_tokens_details", {{"cached_tokens", r.cache_read}}}}}}) +
         "data: [DONE]\n\n";
}

}  // namespace

// Port 0 lets the system pick a free port, which is then read back for origin(). The acceptor is
// already listening when the thread starts, so a client may connect as soon as the constructor
// returns.
FakeProvider::FakeProvider() : state_(std::make_shared<State>()) {
  state_->acceptor = std::make_unique<tcp::acceptor>(
      state_->io, tcp::endpoint(net::ip::make_address_v4("127.0.0.1"), 0));
  port_ = state_->acceptor->local_endpoint().port();
  listen_fd_ = state_->acceptor->native_handle();
  acceptor_ = std::thread([this] {
    while (!stopping_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The 50 ms timeout bounds how long the thread takes to notice stopping_; a plain blocking
      // accept could hold up the destructor until another client came.
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> lock(connections_mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  });
}

// The accepting thread is joined first so that no connection can be added while the list is
// walked. The connection threads use this object's members and must end before those are
// destroyed. stopping_ doesn't interrupt them, so a scripted delay is waited out unless its client
// leaves. serve() doesn't take connections_mutex_, so joining under the lock can't deadlock.
FakeProvider::~FakeProvider() {
  stopping_ = true;
  acceptor_.join();
  std::lock_guard<std::mutex> lock(connections_mutex_);
  for (std::thread& t : connections_) t.join();
}

std::string FakeProvider::origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeProvider::queue(FakeReply reply) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->replies.push_back(std::move(reply));
}

void FakeProvider::setModels(std::vector<std::string> ids) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->models = std::move(ids);
}

// Returns a copy made under the lock, so a test can inspect it while other connections keep adding
// requests.
std::vector<ReceivedRequest> FakeProvider::requests() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->requests;
}

void FakeProvider::serve(int fd) {
  net::io_context io;
  // The socket takes ownership of the descriptor and closes it on every return below. The raw
  // send, poll and shutdown calls borrow the same descriptor and must stay within its lifetime.
  tcp::socket socket(io, tcp::v4(), fd);
  beast::flat_buffer buffer;
  http::request<http::string_body> request;
  boost::system::error_code ec;
  http::read(socket, buffer, request, ec);
  if (ec) return;
  ReceivedRequest received;
  received.method = std::string(request.method_string());
  received.target = std::string(request.target());
  for (const auto& field : request) {
    std::string name(field.name_string());
    // The cast to unsigned char is needed because tolower is undefined for negative values. If a
    // header is repeated, the last value replaces the earlier ones.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    received.headers[name] = std::string(field.value());
  }
  received.body = request.body();
  const std::string& target = received.target;
  // Matching only the end of the path lets a test put any prefix in the base URL. A query string
  // defeats the match: "/v1/models?limit=5" gets the 404 below.
  auto ends_with = [&](const std::string& suffix) {
    return target.size() >= suffix.size() &&
           target.compare(target.size() - suffix.size(), suffix.size(), suffix) == 0;
  };

  // Listing models is counted separately and neither enters the request log nor uses up a queued
  // reply.
  if (received.method == "GET" && ends_with("/models")) {
    ++model_lists_;
    json data = json::array();
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      for (const std::string& id : state_->models)
        data.push_back({{"id", id}, {"object", "model"}});
    }
    const std::string body = json{{"object", "list"}, {"data", data}}.dump();
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
    return;
  }
  const bool anthropic = ends_with("/v1/messages");
  const bool chat = ends_with("/chat/completions");
  if (received.method != "POST" || (!anthropic && !chat)) {
    sendAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    return;
  }
  FakeReply reply;
  {
    // Recording the request and taking its reply under one lock keeps them paired: with enough
    // replies queued up front, the third request in the log got the third reply, even when calls
    // overlap.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->requests.push_back(received);
    if (!state_->replies.empty()) {
      reply = std::move(state_->replies.front());
      state_->replies.pop_front();
    }
  }
  ++open_streams_;
  // Lowers the count on whichever return ends the call. It is declared after the socket and so
  // destroyed before it, which means the count drops just before the connection closes.
  struct Closing {
    std::atomic<int>& open;
    ~Closing() { --open; }
  } closing{open_streams_};

  if (reply.first_byte_delay_ms > 0 && !waitWhileConnected(fd, reply.first_byte_delay_ms)) {
    ++clients_gone_;
    return;
  }
  // The first-byte delay has already passed, so it applies to failures too. The pieces and the cut
  // setting are ignored here.
  if (reply.status != 200) {
    sendAll(fd, "HTTP/1.1 " + std::to_string(reply.status) +
                    " Fake Failure\r\nContent-Type: application/json\r\nContent-Length: " +
                    std::to_string(reply.error_body.size()) + "\r\nConnection: close\r\n\r\n" +
                    reply.error_body);
    return;
  }
  // Chunked encoding lets a client tell a finished stream from a broken one, because only a
  // finished one carries the zero-length chunk.
  if (!sendAll(fd,
               "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
               "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n")) {
    return;
  }
  std::string start = anthropic ? anthropicStart(reply) : chatStart();
  if (!sendAll(fd, chunk(start))) return;
  for (size_t i = 0; i < reply.pieces.size(); ++i) {
    // Checked before the piece is sent, so cut_after = 2 lets pieces 0 and 1 out and stops at
    // index 2. A value of 0 cuts right after the opening events, and a negative value turns
    // cutting off.
    if (reply.cut_after >= 0 && static_cast<int>(i) == reply.cut_after) {
      ::shutdown(fd, SHUT_RDWR);
      return;  // no final chunk: the stream is cut
    }
    // The pause falls between pieces only, so five pieces at 100 ms take about 400 ms. Watching
    // the connection meanwhile notices a closed client without waiting for a send to fail.
    if (i > 0 && reply.piece_delay_ms > 0 && !waitWhileConnected(fd, reply.piece_delay_ms)) {
      ++clients_gone_;
      return;
    }
    const std::string& text = reply.pieces[i];
    if (!sendAll(fd, chunk(anthropic ? anthropicPiece(text) : chatPiece(text)))) {
      ++clients_gone_;
      return;
    }
  }
  // Reached when cut_after is at least the number of pieces: everything scripted has gone out, but
  // the closing events and the final chunk are withheld.
  if (reply.cut_after >= 0) {
    ::shutdown(fd, SHUT_RDWR);
    return;
  }
  // The closing events travel as one chunk, followed by the zero-length chunk that ends the body.
  sendAll(fd, chunk(anthropic ? anthropicEnd(reply) : chatEnd(reply)) + "0\r\n\r\n");
  // Let the client read the end before the socket closes.
  waitWhileConnected(fd, 200);
}

}  // namespace lumenary::testing
