// Streaming HTTP client of the shell (libcurl multi on one thread of its own).
//
// `start` queues a transfer and returns at once; the transfer thread calls the
// head callback exactly once, with the response head or a failure text, and
// then fills a bounded buffer that a consumer drains with `read` (which blocks,
// so call it from a worker thread, never from the window's main loop). When the
// buffer is full the transfer is paused until the consumer catches up, so a
// slow page never makes the shell hold a whole large body. `cancel` stops the
// transfer within one wake-up of the transfer thread; a blocked `read` then
// fails with "aborted".
//
// Redirects are not followed (a redirect could leave the allowed scope); the
// caller scope-checks the URL before starting (see url_scope.h).
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace lumenary {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // already scope-checked and normalised
  HttpHeaders headers;
  std::string body;
};

struct HttpResponseHead {
  int status = 0;
  std::string status_text;
  HttpHeaders headers;
};

class HttpTransfer;

// Called once on the transfer thread: `head` is null when the transfer failed
// before a response head arrived; `error` then says why.
using HttpHeadCallback =
    std::function<void(const HttpResponseHead* head, const std::string& error)>;

class HttpClient {
 public:
  static constexpr size_t kDefaultBufferLimit = 1 << 20;

  explicit HttpClient(size_t buffer_limit = kDefaultBufferLimit);
  ~HttpClient();  // cancels every transfer and joins the thread
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::shared_ptr<HttpTransfer> start(HttpRequest request, HttpHeadCallback on_head);

  struct Core;

 private:
  std::shared_ptr<Core> core_;
  size_t limit_;
};

class HttpTransfer {
 public:
  enum class ReadStatus { kData, kEnd, kFailed };
  struct ReadResult {
    ReadStatus status;
    size_t size = 0;
    std::string error;
  };

  // Blocks until body bytes are available, the body ended or the transfer failed.
  ReadResult read(char* buffer, size_t capacity);

  // Stops the transfer; safe from any thread, any number of times.
  void cancel();

  // The most body bytes ever held in the buffer at once.
  size_t buffered_high_water() const;

  struct State;
  explicit HttpTransfer(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace lumenary
