/*
 * Checks how the login listener turns a browser's redirect request into a command outcome. The
 * first tests call the request parser directly with raw text and need no socket. The later ones
 * run oauth_capture_code on a real loopback port, and its open_browser callback starts a thread
 * that plays the browser. That thread has to be joined before a test reads what it recorded.
 * Several tests end by binding the port again, which proves that the listener released it whatever
 * ended the wait.
 */
#include "oauth_listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "loopback_server.h"

namespace lumenary {
namespace {

// Each row sets either value or failure and leaves the other null. The test chooses its branch by
// value alone, so a row meant to fail needs a failure text to compare with.
struct OutcomeCase {
  // Becomes the suffix of the generated test name, so it has to be unique within the table and
  // made of letters and digits.
  const char* name;
  const char* request;
  const char* value;    // success value, or null
  const char* failure;  // failure text, or null
};

class CallbackOutcomeTest : public ::testing::TestWithParam<OutcomeCase> {};

TEST_P(CallbackOutcomeTest, ReadsTheRequestLineAsTheBrowserSentIt) {
  const OutcomeCase& c = GetParam();
  CommandOutcome outcome = callback_outcome(c.request);
  if (c.value) {
    // ASSERT stops the test here on a failed outcome, so the next line never asks it for a value
    // it does not hold.
    ASSERT_TRUE(outcome.ok()) << outcome.failure();
    EXPECT_EQ(std::get<std::string>(outcome.value()), c.value);
  } else {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure(), c.failure);
  }
}

constexpr const char* kMissing = "Login callback missing the authorization code";

// The rows pin the parser's exact splitting rules. A piece is split at its first equals sign, so
// "state===" yields "==". The target is also cut at a second question mark, so "code=a?x=1" yields
// "a". Percent signs and plus signs pass through undecoded, and a missing state becomes an empty
// string, while a missing code is a failure. In JsonEscaping the escape "\x01t" is the byte 1
// followed by a t; a hex digit in place of the t would be swallowed by the escape.
INSTANTIATE_TEST_SUITE_P(
    Table, CallbackOutcomeTest,
    ::testing::Values(
        OutcomeCase{"CodeAndState", "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: x\r\n\r\n",
                    R"({"code":"abc","state":"xyz"})", nullptr},
        OutcomeCase{"NotDecoded", "GET /callback?code=a%2Bb+c HTTP/1.1\r\n",
                    R"({"code":"a%2Bb+c","state":""})", nullptr},
        OutcomeCase{"FirstMatchWins", "GET /callback?state=s&code=c&code=d HTTP/1.1\r\n",
                    R"({"code":"c","state":"s"})", nullptr},
        OutcomeCase{"NoEqualsSign", "GET /callback?code HTTP/1.1\r\n", R"({"code":"","state":""})",
                    nullptr},
        OutcomeCase{"ValueWithEquals", "GET /cb?code=a=b&state=== HTTP/1.1\r\n",
                    R"({"code":"a=b","state":"=="})", nullptr},
        OutcomeCase{"NameIsCaseSensitive", "GET /cb?Code=a HTTP/1.1\r\n", nullptr, kMissing},
        OutcomeCase{"ErrorWins", "GET /callback?error=access_denied&code=c HTTP/1.1\r\n", nullptr,
                    "Login failed: access_denied"},
        OutcomeCase{"EmptyError", "GET /callback?code=c&error= HTTP/1.1\r\n", nullptr,
                    "Login failed: "},
        OutcomeCase{"Favicon", "GET /favicon.ico HTTP/1.1\r\n", nullptr, kMissing},
        OutcomeCase{"SingleWord", "GET\r\n", nullptr, kMissing},
        OutcomeCase{"Empty", "", nullptr, kMissing},
        OutcomeCase{"TwoQuestionMarks", "GET /cb?code=a?x=1 HTTP/1.1\r\n",
                    R"({"code":"a","state":""})", nullptr},
        OutcomeCase{"NoLineFeed", "GET /cb?code=z HTTP/1.1", R"({"code":"z","state":""})", nullptr},
        OutcomeCase{"ExtraSpaces", "GET   /cb?code=z   HTTP/1.1\r\n", R"({"code":"z","state":""})",
                    nullptr},
        OutcomeCase{"JsonEscaping", "GET /cb?code=a\"b\\c&state=\x01t HTTP/1.1\r\n",
                    R"({"code":"a\"b\\c","state":"\u0001t"})", nullptr},
        OutcomeCase{"OnlyFirstLineCounts", "GET /cb HTTP/1.1\r\nX: /cb?code=no\r\n\r\n", nullptr,
                    kMissing}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(QueryParamTest, ReturnsNothingWhenNoPieceMatches) {
  EXPECT_EQ(query_param("", "code"), std::nullopt);
  // Names are compared whole: "codes" has the wanted name as a prefix and "xcode" has it as a
  // suffix, and neither counts.
  EXPECT_EQ(query_param("codes=1&xcode=2", "code"), std::nullopt);
  // The doubled ampersand leaves an empty piece, which is passed over without ending the search.
  EXPECT_EQ(query_param("a=1&&code=2", "code"), "2");
  EXPECT_EQ(query_param("=x", ""), "x");
}

// The port number is read before the probe is destroyed, and the port is given up on return, so
// the caller can hand the number to a listener of its own.
int free_port() {
  testing::LoopbackServer probe([](int) {});
  return probe.port();
}

// Makes a single attempt and returns -1 if it is refused. On success the caller owns the
// descriptor and has to close it.
int connect_to(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Blocks until the peer closes the connection or an error occurs, then returns what arrived up to
// that point. It therefore ends only because the listener closes its side after answering.
std::string read_to_end(int fd) {
  std::string data;
  char buffer[1024];
  ssize_t count;
  while ((count = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) data.append(buffer, count);
  return data;
}

// A browser stand-in: connects after the listener started it, optionally waits
// before writing, sends `request` and keeps what the listener answered.
struct FakeBrowser {
  std::string request;
  // The pause falls between connecting and writing, so the listener meanwhile holds an open
  // connection that has sent nothing.
  std::chrono::milliseconds delay{0};
  std::string opened_url;
  std::string answer;
  std::thread thread;

  // The returned function keeps a pointer to this object, which must stay in place until the
  // thread is joined. It only starts the thread and returns, so the listener is not held up by a
  // browser waiting for its answer. As connect_to does not retry, the port has to be listening
  // before the listener calls this function.
  std::function<void(const std::string&)> opener(int port) {
    return [this, port](const std::string& url) {
      opened_url = url;
      thread = std::thread([this, port] {
        int fd = connect_to(port);
        if (fd < 0) return;
        std::this_thread::sleep_for(delay);
        testing::send_text(fd, request);
        answer = read_to_end(fd);
        ::close(fd);
      });
    };
  }
  // Destroying a std::thread that is still joinable terminates the process, so a thread nobody
  // joined is joined here.
  ~FakeBrowser() {
    if (thread.joinable()) thread.join();
  }
};

// The 176 is the byte count of the HTML body, so a change to the page text has to change this
// number too.
const std::string kExpectedAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 176\r\nConnection: "
    "close\r\n\r\n"
    "<!doctype html><meta charset=\"utf-8\"><body style=\"font:16px "
    "system-ui;padding:3rem;text-align:center\">You're signed in. You can close this window and "
    "return to Lumenary.</body>";

// Follows the same value-or-failure rule as OutcomeCase, with the browser's pause before writing
// added.
struct LiveCase {
  const char* name;
  const char* request;
  int delay_ms;
  const char* value;
  const char* failure;
};

class OAuthListenerLiveTest : public ::testing::TestWithParam<LiveCase> {};

TEST_P(OAuthListenerLiveTest, AnswersTheBrowserAndReturnsTheOutcome) {
  const LiveCase& c = GetParam();
  const int port = free_port();
  // Sets only request and delay; the remaining members start out empty and are filled when the
  // listener opens the browser.
  FakeBrowser browser{c.request, std::chrono::milliseconds(c.delay_ms)};
  OAuthListenerOptions options;
  options.port = port;
  options.wait = std::chrono::seconds(10);
  options.open_browser = browser.opener(port);
  CommandOutcome outcome = oauth_capture_code("https://auth.example/authorize?x=1&y=2", options);
  // The browser thread writes the answer, so it must have finished before the checks below read
  // it.
  browser.thread.join();
  EXPECT_EQ(browser.opened_url, "https://auth.example/authorize?x=1&y=2");
  // The page is the same in each row, including those whose outcome is a failure: the result goes
  // to the caller and not to the browser.
  EXPECT_EQ(browser.answer, kExpectedAnswer);
  if (c.value) {
    ASSERT_TRUE(outcome.ok()) << outcome.failure();
    EXPECT_EQ(std::get<std::string>(outcome.value()), c.value);
  } else {
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.failure(), c.failure);
  }
  // The listener is gone: the port can be bound again.
  testing::LoopbackServer again([](int) {}, port);
  EXPECT_TRUE(again.bound());
}

// RequestArrivesLate pauses for 400 ms, well within the 10-second wait. FaviconFirst shows that a
// complete request without a code ends the wait with a failure, unlike a connection that sends
// nothing.
INSTANTIATE_TEST_SUITE_P(
    Live, OAuthListenerLiveTest,
    ::testing::Values(
        LiveCase{"Success", "GET /callback?code=abc&state=xyz HTTP/1.1\r\nHost: localhost\r\n\r\n",
                 0, R"({"code":"abc","state":"xyz"})", nullptr},
        LiveCase{"RequestArrivesLate", "GET /callback?code=late HTTP/1.1\r\n\r\n", 400,
                 R"({"code":"late","state":""})", nullptr},
        LiveCase{"ErrorWinsOverCode", "GET /callback?error=denied&code=c HTTP/1.1\r\n\r\n", 0,
                 nullptr, "Login failed: denied"},
        LiveCase{"FaviconFirst", "GET /favicon.ico HTTP/1.1\r\n\r\n", 0, nullptr,
                 "Login callback missing the authorization code"},
        LiveCase{"QuoteAndBackslash", "GET /callback?code=q\"b\\&state=s HTTP/1.1\r\n\r\n", 0,
                 R"({"code":"q\"b\\","state":"s"})", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OAuthListenerTest, APortInUseFailsToBindAndOpensNoBrowser) {
  testing::LoopbackServer holder([](int) {});
  ASSERT_TRUE(holder.bound());
  bool opened = false;
  OAuthListenerOptions options;
  options.port = holder.port();
  options.open_browser = [&](const std::string&) { opened = true; };
  CommandOutcome outcome = oauth_capture_code("https://auth.example/", options);
  ASSERT_FALSE(outcome.ok());
  // A result of 0 from rfind with start position 0 means that the text begins with this prefix, so
  // whatever follows the system's error message is left open.
  EXPECT_EQ(outcome.failure().rfind("Could not bind 127.0.0.1:" + std::to_string(holder.port()) +
                                        " for the login callback: Address already in use",
                                    0),
            0u)
      << outcome.failure();
  EXPECT_FALSE(opened);
}

TEST(OAuthListenerTest, TimesOutAtTheDeadlineAndFreesThePort) {
  const int port = free_port();
  bool opened = false;
  OAuthListenerOptions options;
  options.port = port;
  options.wait = std::chrono::milliseconds(200);
  // Ten polls fit into the 200 ms wait, so the deadline is met after repeated polling and not on
  // the first pass.
  options.poll_interval = std::chrono::milliseconds(20);
  options.open_browser = [&](const std::string&) { opened = true; };
  CommandOutcome outcome = oauth_capture_code("https://auth.example/", options);
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure(), "Timed out waiting for the login callback.");
  EXPECT_TRUE(opened);
  testing::LoopbackServer again([](int) {}, port);
  EXPECT_TRUE(again.bound());
}

// How a browser's connections reach the listener before (and with) the real
// redirect. Each step runs on the browser's thread, in order.
enum class Step { kConnectAndClose, kConnectSilently, kSendRequestInTwoParts, kSendRequest };

struct ConnectionCase {
  const char* name;
  std::vector<Step> steps;
};

class ListenerConnections : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(ListenerConnections, SpeculativeConnectionsDoNotEndTheWait) {
  const int port = free_port();
  // Filled on the browser thread and read by the test only after the join, so it needs no lock.
  std::vector<int> silent;
  std::string answer;
  std::thread browser;
  OAuthListenerOptions options;
  options.port = port;
  options.wait = std::chrono::seconds(20);
  options.open_browser = [&](const std::string&) {
    browser = std::thread([&] {
      for (Step step : GetParam().steps) {
        const int fd = connect_to(port);
        // Inside this lambda a failed ASSERT returns from the lambda only: the browser stops its
        // steps while the test body carries on.
        ASSERT_GE(fd, 0);
        switch (step) {
          case Step::kConnectAndClose:
            ::close(fd);
            break;
          case Step::kConnectSilently:
            silent.push_back(fd);
            break;
          case Step::kSendRequestInTwoParts:
            // The cut falls inside the request line. A listener that parsed this part at once
            // would miss the state, so the expected "parts" proves that it waited for the rest.
            testing::send_text(fd, "GET /callback?code=two");
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            testing::send_text(fd, "&state=parts HTTP/1.1\r\n\r\n");
            answer = read_to_end(fd);
            ::close(fd);
            break;
          case Step::kSendRequest:
            testing::send_text(fd, "GET /callback?code=real&state=s HTTP/1.1\r\n\r\n");
            answer = read_to_end(fd);
            ::close(fd);
            break;
        }
        // Spaces the steps out so that the listener can deal with one connection before the next
        // arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    });
  };
  CommandOutcome outcome = oauth_capture_code("https://auth.example/authorize", options);
  browser.join();
  ASSERT_TRUE(outcome.ok()) << outcome.failure();
  // In each row the last step is the one that sends a request, so it decides which outcome to
  // expect.
  const bool two_parts = GetParam().steps.back() == Step::kSendRequestInTwoParts;
  EXPECT_EQ(std::get<std::string>(outcome.value()),
            two_parts ? R"({"code":"two","state":"parts"})" : R"({"code":"real","state":"s"})");
  EXPECT_EQ(answer, kExpectedAnswer);
  // Silent connections were closed with the listener and got no page.
  for (int fd : silent) {
    // An empty result means that the connection ended without a byte being sent to it.
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);
  }
  testing::LoopbackServer again([](int) {}, port);
  EXPECT_TRUE(again.bound());
}

INSTANTIATE_TEST_SUITE_P(
    Table, ListenerConnections,
    ::testing::Values(
        ConnectionCase{"ClosedPreconnect", {Step::kConnectAndClose, Step::kSendRequest}},
        ConnectionCase{"SilentPreconnectStaysOpen", {Step::kConnectSilently, Step::kSendRequest}},
        ConnectionCase{"SeveralPreconnects",
                       {Step::kConnectSilently, Step::kConnectAndClose, Step::kConnectSilently,
                        Step::kSendRequest}},
        ConnectionCase{"RequestLineInTwoWrites",
                       {Step::kConnectSilently, Step::kSendRequestInTwoParts}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OAuthListenerTest, MoreSilentConnectionsThanTheLimitDropTheOldest) {
  const int port = free_port();
  std::vector<int> silent;
  std::string answer;
  std::thread browser;
  OAuthListenerOptions options;
  options.port = port;
  options.wait = std::chrono::seconds(20);
  // Five silent connections against a limit of two force the listener to drop some, and the sixth,
  // which carries the request, must still be answered.
  options.max_pending_connections = 2;
  options.open_browser = [&](const std::string&) {
    browser = std::thread([&] {
      for (int index = 0; index < 5; ++index) silent.push_back(connect_to(port));
      // Gives the listener time to take in the silent connections, so that the real one meets a
      // full list.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      const int fd = connect_to(port);
      testing::send_text(fd, "GET /callback?code=last HTTP/1.1\r\n\r\n");
      answer = read_to_end(fd);
      ::close(fd);
    });
  };
  CommandOutcome outcome = oauth_capture_code("http://127.0.0.1:3847/authorize", options);
  browser.join();
  ASSERT_TRUE(outcome.ok()) << outcome.failure();
  EXPECT_EQ(answer, kExpectedAnswer);
  for (int fd : silent) ::close(fd);
}

TEST(OAuthListenerTest, TheStopSignalEndsTheWaitPromptlyAndFreesThePort) {
  const int port = free_port();
  StopSignal stop;
  OAuthListenerOptions options;
  options.port = port;
  // The options hold only a pointer, so the signal has to outlive the call.
  options.stop = &stop;
  // No browser ever connects, which leaves the stop signal or the deadline as the only ways for
  // the wait to end.
  options.open_browser = [](const std::string&) {};
  std::thread closer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop.raise();
  });
  const auto started = std::chrono::steady_clock::now();
  CommandOutcome outcome = oauth_capture_code("https://auth.example/", options);
  closer.join();
  // Far below the 300-second wait it cut short, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  ASSERT_FALSE(outcome.ok());
  EXPECT_EQ(outcome.failure(), "Sign-in was stopped because Lumenary is closing.");
  testing::LoopbackServer again([](int) {}, port);
  EXPECT_TRUE(again.bound());
}

TEST(OAuthListenerTest, OnlyWebAddressesAreOpened) {
  struct Case {
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://auth.example/authorize", true},
      {"HTTP://127.0.0.1:3847/authorize", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:someone@example.com", false},
      {"", false},
      {"/authorize", false},
      {"https://auth.example/\nx", false},
  };
  for (const auto& entry : cases) {
    const int port = free_port();
    bool opened = false;
    OAuthListenerOptions options;
    options.port = port;
    // Nobody connects for the allowed addresses, so those rows run until the deadline; a short
    // wait keeps the loop quick.
    options.wait = std::chrono::milliseconds(50);
    options.poll_interval = std::chrono::milliseconds(10);
    options.open_browser = [&](const std::string&) { opened = true; };
    CommandOutcome outcome = oauth_capture_code(entry.url, options);
    EXPECT_EQ(opened, entry.allowed) << entry.url;
    if (!entry.allowed) {
      EXPECT_EQ(outcome.failure(), "The sign-in address must be an http or https URL.");
    }
  }
}

TEST(OAuthListenerTest, TheDefaultPortIs4747) { EXPECT_EQ(OAuthListenerOptions{}.port, 4747); }

}  // namespace
}  // namespace lumenary
