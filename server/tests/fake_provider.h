// A scriptable model provider for the server tests: a Beast server on an
// ephemeral port of 127.0.0.1 that speaks both wire formats — Anthropic's
// Messages API (POST …/v1/messages) and Chat Completions (POST
// …/chat/completions, GET …/models) — and plays whatever the test queued:
// a normal stream, an error status, a stream cut part way, a slow first
// byte, pacing between pieces. It records every request and notices when a
// client goes away before the stream ended. One thread per connection.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace lumenary::testing {

struct FakeReply {
  int status = 200;        // anything but 200 answers with `error_body`
  std::string error_body;  // JSON error text for a failure status
  std::vector<std::string> pieces = {"Hello", " from", " the", " fake", " provider."};
  int first_byte_delay_ms = 0;  // before the response head
  int piece_delay_ms = 0;       // between pieces
  int cut_after = -1;           // close the connection after this many pieces
  // Reported usage: fresh input, output, cache read, cache write.
  int64_t input = 21, output = 7, cache_read = 5, cache_write = 3;
};

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

class FakeProvider {
 public:
  FakeProvider();
  ~FakeProvider();
  FakeProvider(const FakeProvider&) = delete;
  FakeProvider& operator=(const FakeProvider&) = delete;

  std::string origin() const;  // "http://127.0.0.1:PORT"
  // Replies to the next model calls, in order; with none queued, a normal stream.
  void queue(FakeReply reply);
  void setModels(std::vector<std::string> ids);
  std::vector<ReceivedRequest> requests() const;  // model calls only
  int modelListRequests() const { return model_lists_; }
  // Streams whose client closed the connection before the stream ended.
  int clientsGone() const { return clients_gone_; }
  // Streams still being written.
  int openStreams() const { return open_streams_; }

 private:
  struct State;
  void serve(int fd);
  std::shared_ptr<State> state_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
  std::mutex connections_mutex_;
  uint16_t port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> model_lists_{0};
  std::atomic<int> clients_gone_{0};
  std::atomic<int> open_streams_{0};
};

}  // namespace lumenary::testing
