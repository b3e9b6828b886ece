// The HTTP exchange protocol without a window: scope refusal before anything
// is sent, the head delivered once on the main thread, abort before and after
// the transfer started, and the headers the page sees.
#include "http_exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "loopback_server.h"
#include "test_loop.h"

namespace lumenary {
namespace {

using testing::LoopbackServer;

// Collects what the head handler was given. Keeping the shared transfer lets the test read the
// body after the handler has returned, and head stays empty when the exchange failed.
struct HeadSeen {
  bool called = false;
  bool on_main = false;
  std::shared_ptr<HttpTransfer> transfer;
  std::optional<HttpResponseHead> head;
  std::string error;
};

// Takes the calling thread as the main thread, so it must be called from the test's own thread.
// The handler writes through a reference, so seen has to outlive it.
HttpExchanges::HeadHandler record(HeadSeen& seen) {
  const auto main_thread = std::this_thread::get_id();
  return [&seen, main_thread](std::shared_ptr<HttpTransfer> transfer, const HttpResponseHead* head,
                              const std::string& error) {
    seen.called = true;
    seen.on_main = std::this_thread::get_id() == main_thread;
    seen.transfer = std::move(transfer);
    if (head != nullptr) seen.head = *head;
    seen.error = error;
  };
}

// Treats a failed read like the end of the body, so a cut stream shows up only as shorter text.
std::string read_body(HttpTransfer& transfer) {
  std::string body;
  char buffer[256];
  for (;;) {
    auto result = transfer.read(buffer, sizeof(buffer));
    if (result.status != HttpTransfer::ReadStatus::kData) return body;
    body.append(buffer, result.size);
  }
}

TEST(HttpExchanges, DeliversTheHeadOnTheMainThreadAndStreamsTheBody) {
  std::string received;
  LoopbackServer server([&](int fd) {
    // Written on the server's thread before the response goes out, so the text is complete by the
    // time the test has seen the head.
    received = testing::read_http_request(fd);
    testing::send_text(fd,
                       "HTTP/1.1 201 Made\r\nContent-Type: application/json; charset=utf-8\r\n"
                       "Content-Length: 7\r\nAccess-Control-Allow-Origin: x\r\nX-Id: 7\r\n\r\n"
                       "{\"a\":1}");
  });
  testing::TestLoop loop;
  HttpClient client;
  HttpExchanges exchanges(client, loop.dispatcher(), server.url(""));
  // Opening only registers the exchange under its id; begin supplies the body and starts it. Both
  // return nullopt when they accept and an error text when they refuse.
  ASSERT_EQ(exchanges.open("e1", "PUT", server.url("/items"), {{"Authorization", "Bearer t"}}),
            std::nullopt);
  HeadSeen seen;
  ASSERT_EQ(exchanges.begin("e1", "body!", record(seen)), std::nullopt);
  // The handler is posted to the dispatcher, so it runs only while this thread pumps the loop.
  ASSERT_TRUE(loop.pump_until([&] { return seen.called; }));
  EXPECT_TRUE(seen.on_main);
  ASSERT_TRUE(seen.head.has_value()) << seen.error;
  EXPECT_EQ(seen.head->status, 201);
  EXPECT_EQ(read_body(*seen.transfer), "{\"a\":1}");
  EXPECT_NE(received.find("PUT /items HTTP/1.1"), std::string::npos) << received;
  EXPECT_NE(received.find("Authorization: Bearer t"), std::string::npos);
  EXPECT_NE(received.find("body!"), std::string::npos);

  const PageResponseHead page = page_response_head(*seen.head);
  EXPECT_EQ(page.status_text, "Made");
  // The MIME type is the Content-Type up to the semicolon, while the header itself keeps its
  // charset.
  EXPECT_EQ(page.mime_type, "application/json");
  // Content-Length is left out, and the server's own Access-Control-Allow-Origin of x is replaced
  // by *, so the page sees that header once.
  const HttpHeaders expected = {{"Content-Type", "application/json; charset=utf-8"},
                                {"X-Id", "7"},
                                {"Access-Control-Allow-Origin", "*"},
                                {"Access-Control-Expose-Headers", "*"}};
  EXPECT_EQ(page.headers, expected);
  exchanges.forget("e1");
  EXPECT_EQ(exchanges.size(), 0u);
}

TEST(HttpExchanges, RefusesOutOfScopeUrlsAndUnknownOrRepeatedExchanges) {
  testing::TestLoop loop;
  HttpClient client;
  HttpExchanges exchanges(client, loop.dispatcher(), "");
  // Only the port separates this URL from the one accepted for "b" below, so the host alone does
  // not decide the scope.
  EXPECT_EQ(exchanges.open("a", "GET", "http://127.0.0.1:9/x", {}),
            "url not allowed on the configured scope: http://127.0.0.1:9/x");
  EXPECT_EQ(exchanges.open("", "GET", "http://127.0.0.1:3847/x", {}), "Invalid HTTP request id");
  HeadSeen seen;
  EXPECT_EQ(exchanges.begin("never-opened", "", record(seen)), "Unknown or finished HTTP request");
  ASSERT_EQ(exchanges.open("b", "GET", "http://127.0.0.1:3847/x", {}), std::nullopt);
  exchanges.abort("b");  // before the body arrived: the exchange is gone
  EXPECT_EQ(exchanges.begin("b", "", record(seen)), "Unknown or finished HTTP request");
  // A refusal is reported by the return value alone; the handler is not called as well.
  EXPECT_FALSE(seen.called);
}

TEST(HttpExchanges, AbortAfterTheStartFailsTheHeadAsAborted) {
  // Keeps the server silent until the test is done, so no real head can arrive ahead of the abort.
  std::atomic<bool> release{false};
  LoopbackServer server([&](int fd) {
    testing::read_http_request(fd);
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  testing::TestLoop loop;
  HttpClient client;
  HttpExchanges exchanges(client, loop.dispatcher(), server.url(""));
  ASSERT_EQ(exchanges.open("slow", "GET", server.url("/hang"), {}), std::nullopt);
  HeadSeen seen;
  ASSERT_EQ(exchanges.begin("slow", "", record(seen)), std::nullopt);
  exchanges.abort("slow");
  ASSERT_TRUE(loop.pump_until([&] { return seen.called; }));
  // Lets the handler leave its loop, because the server's destructor joins that thread.
  release = true;
  EXPECT_FALSE(seen.head.has_value());
  EXPECT_EQ(seen.error, "aborted");
  // The abort removed the entry by itself; no forget was needed.
  EXPECT_EQ(exchanges.size(), 0u);
}

TEST(HttpExchanges, AHeadArrivingAfterTheLoopEndedIsDropped) {
  LoopbackServer server([&](int fd) {
    testing::read_http_request(fd);
    testing::send_text(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  testing::TestLoop loop;
  HttpClient client;
  HttpExchanges exchanges(client, loop.dispatcher(), server.url(""));
  ASSERT_EQ(exchanges.open("late", "GET", server.url("/"), {}), std::nullopt);
  HeadSeen seen;
  ASSERT_EQ(exchanges.begin("late", "", record(seen)), std::nullopt);
  // Nothing has been pumped since begin, so whether the head is posted before or after this close,
  // its handler has not run yet.
  loop.dispatcher().close();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The condition is never true, so this pumps for the full 50 ms and gives any work wrongly kept
  // a chance to run.
  loop.pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_FALSE(seen.called);
}

}  // namespace
}  // namespace lumenary
