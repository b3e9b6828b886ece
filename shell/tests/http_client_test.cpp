/*
 * Exercises HttpClient over real sockets against a LoopbackServer whose handler scripts the
 * response. A test starts a transfer, waits for the head through HeadWaiter and then pulls the
 * body with blocking reads. Promises carry facts between the server thread and the test thread and
 * fix the order of events, so the streaming and cancel tests need no sleeps. Failures are checked
 * at both points where they can surface, the head callback and the body read.
 */
#include "http_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

#include "loopback_server.h"

namespace lumenary {
namespace {

using testing::LoopbackServer;
using testing::read_http_request;
using testing::send_text;

// Holds its own copy of what the head callback received, so it can be read on another thread after
// the callback has returned.
struct HeadResult {
  bool ok = false;
  HttpResponseHead head;
  std::string error;
};

// Turns the head callback into a blocking wait. One instance serves one transfer, since a
// std::promise accepts a single value and a single get_future. The callback holds this, so the
// waiter must live until it has run.
class HeadWaiter {
 public:
  HttpHeadCallback callback() {
    return [this](const HttpResponseHead* head, const std::string& error) {
      HeadResult result;
      // A null head is how the callback reports failure; error then says why.
      result.ok = head != nullptr;
      if (head) result.head = *head;
      result.error = error;
      promise_.set_value(result);
    };
  }
  HeadResult get() {
    auto future = promise_.get_future();
    EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    return future.get();
  }

 private:
  std::promise<HeadResult> promise_;
};

// Reads until the stream stops giving data and returns what arrived, even if it then failed. error
// is written only for kFailed, so a caller that passes an empty string can tell a normal end from
// a broken one.
std::string read_all(HttpTransfer& transfer, std::string* error = nullptr) {
  std::string body;
  char buffer[4096];
  for (;;) {
    auto result = transfer.read(buffer, sizeof(buffer));
    if (result.status == HttpTransfer::ReadStatus::kData) {
      body.append(buffer, result.size);
    } else {
      if (error && result.status == HttpTransfer::ReadStatus::kFailed) *error = result.error;
      return body;
    }
  }
}

// Compares names with exact case and takes the first match. The marker keeps a missing header
// apart from one with an empty value.
std::string header_value(const HttpHeaders& headers, const std::string& name) {
  for (const auto& [key, value] : headers) {
    if (key == name) return value;
  }
  return "<absent>";
}

TEST(HttpClientTest, PassesMethodHeadersAndBodyThroughAndReturnsTheHead) {
  std::promise<std::string> seen_request;
  LoopbackServer server([&](int fd) {
    seen_request.set_value(read_http_request(fd));
    send_text(fd,
              "HTTP/1.1 418 I'm a teapot\r\nX-Request-Id: r-1\r\nContent-Type: application/json\r\n"
              "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
  });
  HttpClient client;
  HeadWaiter head;
  auto transfer =
      client.start({"PATCH",
                    server.url("/sessions/7?x=1"),
                    {{"Authorization", "Bearer t"}, {"Content-Type", "application/json"}},
                    "{\"title\":\"é\"}"},
                   head.callback());
  HeadResult result = head.get();
  ASSERT_TRUE(result.ok) << result.error;
  // An error status still counts as a delivered head; only a transfer that yields no response
  // fails.
  EXPECT_EQ(result.head.status, 418);
  EXPECT_EQ(result.head.status_text, "I'm a teapot");
  EXPECT_EQ(header_value(result.head.headers, "X-Request-Id"), "r-1");
  EXPECT_EQ(read_all(*transfer), "{\"ok\":true}");

  const std::string request = seen_request.get_future().get();
  EXPECT_EQ(request.rfind("PATCH /sessions/7?x=1 HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Authorization: Bearer t\r\n"), std::string::npos);
  EXPECT_NE(request.find("Content-Type: application/json\r\n"), std::string::npos);
  // An Expect header would ask for an interim 100 response, which this server never sends.
  EXPECT_EQ(request.find("Expect:"), std::string::npos);
  // The body must follow the blank line byte for byte, including the two-byte é.
  EXPECT_TRUE(request.ends_with("\r\n\r\n{\"title\":\"é\"}")) << request;
}

TEST(HttpClientTest, AddsNoContentTypeThePageDidNotSet) {
  std::promise<std::string> seen_request;
  LoopbackServer server([&](int fd) {
    seen_request.set_value(read_http_request(fd));
    send_text(fd, "HTTP/1.1 204 No Content\r\n\r\n");
  });
  HttpClient client;
  HeadWaiter head;
  // A body with an empty header list is the case where an HTTP library might fill in a
  // Content-Type of its own.
  auto transfer = client.start({"POST", server.url("/x"), {}, "raw"}, head.callback());
  EXPECT_EQ(head.get().head.status, 204);
  EXPECT_EQ(read_all(*transfer), "");
  EXPECT_EQ(seen_request.get_future().get().find("Content-Type"), std::string::npos);
}

TEST(HttpClientTest, FirstChunkReachesTheConsumerBeforeTheLastIsSent) {
  std::promise<void> first_read;
  std::atomic<bool> last_sent{false};
  LoopbackServer server([&](int fd) {
    read_http_request(fd);
    send_text(fd,
              "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n"
              "\r\n");
    // Chunk sizes are hexadecimal: d is 13, the length of "data: first" plus two line feeds, and c
    // is 12 for the last event.
    send_text(fd, "d\r\ndata: first\n\n\r\n");
    // Holds back the last chunk until the test has read the first. The limit lets the handler
    // finish, and the server's destructor join it, even if the test gives up early.
    first_read.get_future().wait_for(std::chrono::seconds(10));
    last_sent = true;
    send_text(fd, "c\r\ndata: last\n\n\r\n0\r\n\r\n");
  });
  HttpClient client;
  HeadWaiter head;
  auto transfer = client.start({"GET", server.url("/events"), {}, {}}, head.callback());
  ASSERT_TRUE(head.get().ok);
  char buffer[64];
  auto result = transfer->read(buffer, sizeof(buffer));
  ASSERT_EQ(result.status, HttpTransfer::ReadStatus::kData);
  EXPECT_EQ(std::string(buffer, result.size), "data: first\n\n");
  // The flag is raised before the last chunk is sent, so false here proves the first read did not
  // wait for the end of the body.
  EXPECT_FALSE(last_sent.load());
  first_read.set_value();
  EXPECT_EQ(read_all(*transfer), "data: last\n\n");
}

TEST(HttpClientTest, CancelMidStreamStopsTheTransfer) {
  std::promise<void> first_read;
  std::promise<bool> peer_closed;
  LoopbackServer server([&](int fd) {
    read_http_request(fd);
    // One complete chunk and no terminating one, so the client has to keep waiting for more.
    send_text(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nfirst\r\n");
    peer_closed.set_value(testing::wait_for_peer_close(fd, 10000));
  });
  HttpClient client;
  HeadWaiter head;
  auto transfer = client.start({"GET", server.url("/stream"), {}, {}}, head.callback());
  ASSERT_TRUE(head.get().ok);
  char buffer[64];
  auto result = transfer->read(buffer, sizeof(buffer));
  ASSERT_EQ(result.status, HttpTransfer::ReadStatus::kData);

  // A reader blocked on the stalled stream is released by the cancel.
  auto blocked = std::async(std::launch::async, [&] { return transfer->read(buffer, 64); });
  // The cancel may land before or after the other thread has entered read; the expected result is
  // the same.
  transfer->cancel();
  auto after = blocked.get();
  EXPECT_EQ(after.status, HttpTransfer::ReadStatus::kFailed);
  EXPECT_EQ(after.error, "aborted");
  EXPECT_TRUE(peer_closed.get_future().get()) << "the connection stayed open after cancel";
}

TEST(HttpClientTest, CancelBeforeTheHeadFailsTheHead) {
  std::promise<bool> peer_closed;
  std::promise<void> request_seen;
  LoopbackServer server([&](int fd) {
    read_http_request(fd);
    request_seen.set_value();
    peer_closed.set_value(testing::wait_for_peer_close(fd, 10000));
  });
  HttpClient client;
  HeadWaiter head;
  auto transfer = client.start({"GET", server.url("/slow"), {}, {}}, head.callback());
  // Waits until the server has the whole request, so the cancel hits a request awaiting its answer
  // and not one still connecting.
  request_seen.get_future().wait_for(std::chrono::seconds(10));
  transfer->cancel();
  HeadResult result = head.get();
  EXPECT_FALSE(result.ok);
  EXPECT_EQ(result.error, "aborted");
  EXPECT_TRUE(peer_closed.get_future().get());
}

TEST(HttpClientTest, ASlowConsumerKeepsTheBufferBounded) {
  constexpr size_t kLimit = 64 * 1024;
  // The body is 128 times the limit and is read 1 KiB at a time, so a client that did not pause
  // receiving could run far past the permitted 65536 + 16384 = 81920 bytes.
  constexpr size_t kBodySize = 8 * 1024 * 1024;
  LoopbackServer server([&](int fd) {
    read_http_request(fd);
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBodySize) + "\r\n\r\n");
    std::string block(64 * 1024, 'x');
    for (size_t sent = 0; sent < kBodySize; sent += block.size()) {
      // A failed send means the client has gone, and going on would be pointless.
      if (!send_text(fd, block)) return;
    }
  });
  HttpClient client(kLimit);
  HeadWaiter head;
  auto transfer = client.start({"GET", server.url("/big"), {}, {}}, head.callback());
  ASSERT_TRUE(head.get().ok);
  size_t total = 0;
  char buffer[1024];
  for (;;) {
    auto result = transfer->read(buffer, sizeof(buffer));
    if (result.status != HttpTransfer::ReadStatus::kData) {
      ASSERT_EQ(result.status, HttpTransfer::ReadStatus::kEnd) << result.error;
      break;
    }
    total += result.size;
  }
  EXPECT_EQ(total, kBodySize);
  // One transfer-library write (at most 16 KiB) may land on top of a not-full buffer.
  EXPECT_LE(transfer->buffered_high_water(), kLimit + 16 * 1024);
}

TEST(HttpClientTest, ARefusedConnectionFailsBeforeTheHead) {
  int port = 0;
  {
    // Borrows a port number from the kernel. Leaving the scope closes the listener, so a
    // connection to that port is then refused.
    LoopbackServer probe([](int) {});
    port = probe.port();
  }
  HttpClient client;
  HeadWaiter head;
  auto transfer = client.start({"GET", "http://127.0.0.1:" + std::to_string(port) + "/", {}, {}},
                               head.callback());
  HeadResult result = head.get();
  EXPECT_FALSE(result.ok);
  EXPECT_FALSE(result.error.empty());
  std::string error;
  // The same failure must also reach a reader, as an error and not as an empty body that ended
  // normally.
  EXPECT_EQ(read_all(*transfer, &error), "");
  EXPECT_FALSE(error.empty());
}

TEST(HttpClientTest, AConnectionCutMidBodyFailsTheRead) {
  LoopbackServer server([&](int fd) {
    read_http_request(fd);
    // Promises 100 bytes and sends 7; the server closes the connection when the handler returns.
    // Those 7 bytes must still be delivered before the failure.
    send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
  });
  HttpClient client;
  HeadWaiter head;
  auto transfer = client.start({"GET", server.url("/cut"), {}, {}}, head.callback());
  ASSERT_TRUE(head.get().ok);
  std::string error;
  EXPECT_EQ(read_all(*transfer, &error), "partial");
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace lumenary
