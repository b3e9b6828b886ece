// Streaming HTTP client for model providers, on libcurl's multi interface.
// One worker thread drives every transfer, so a slow provider never holds up
// the server's I/O thread or another transfer. Callbacks never run on the
// worker: each one is handed to `Post`, which the server binds to its I/O
// loop. A cancelled transfer is removed from the multi handle (its
// connection closed) within a wake-up, and no callback of it is posted after
// cancel() returns. Thread-safe: start() and cancel() may be called from any
// thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace lumenary::server {

struct HttpStreamRequest {
  std::string method = "POST";
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::string body;
  int connect_timeout_ms = 10000;
  // Time without a single byte from the provider after which the transfer fails.
  int idle_timeout_ms = 120000;
  // Pause before the transfer starts (a retry's backoff).
  int start_delay_ms = 0;
};

struct HttpStreamEnd {
  bool transport_ok = true;  // false: connection failure, time-out or a cut body
  std::string transport_error;
  long status = 0;  // 0 when no response head arrived
};

struct HttpStreamHandlers {
  // The response head arrived (posted once, before any body).
  std::function<void(long status)> on_head;
  std::function<void(std::string chunk)> on_body;
  std::function<void(HttpStreamEnd end)> on_end;
};

class HttpStreamClient {
 public:
  using Post = std::function<void(std::function<void()>)>;

  explicit HttpStreamClient(Post post);
  ~HttpStreamClient();  // aborts every transfer; posts nothing more
  HttpStreamClient(const HttpStreamClient&) = delete;
  HttpStreamClient& operator=(const HttpStreamClient&) = delete;

  uint64_t start(HttpStreamRequest request, HttpStreamHandlers handlers);
  void cancel(uint64_t id);
  // Transfers started and not yet ended or cancelled (for tests and benchmarks).
  size_t activeTransfers() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace lumenary::server
