// Bridge routing: malformed messages are refused with a clear failure string
// (never a crash), every reply arrives exactly once on the main thread, and
// command replies that come back after the loop ended are dropped.
#include "bridge_router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <thread>

#include "test_loop.h"

namespace lumenary {
namespace {

using nlohmann::json;

// Runs a real router, worker and command table against a test loop, while the platform services
// are lambdas that record their calls in the fixture's fields. The test thread plays the main
// thread: replies are delivered while it pumps the loop inside send.
class BridgeRouterTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, not in the order written here, so loop_ and
  // client_ must stay declared before http_. The echo handler captures this before command_thread_
  // is constructed, which works because it writes the field when a command runs, not during
  // construction.
  BridgeRouterTest()
      : commands_({{"echo",
                    {"text"},
                    [this](const CommandArguments& args) {
                      // Written on the worker thread; tests read it after the reply has come back
                      // through the loop.
                      command_thread_ = std::this_thread::get_id();
                      return CommandOutcome::Ok(args.at("text"));
                    }}}),
        http_(client_, loop_.dispatcher(), "") {
    BridgeServices services;
    services.product_name = "Lumenary";
    services.version = "0.3.9";
    services.exit = [this](int code) { exit_code_ = code; };
    services.close_settled = [this] { ++settled_; };
    // An empty optional means success and a text means failure, so a test picks the outcome by
    // setting relaunch_failure_ before sending.
    services.relaunch = [this]() -> std::optional<std::string> { return relaunch_failure_; };
    services.open_url = [this](std::string_view url) -> std::optional<std::string> {
      opened_ = std::string(url);
      return std::nullopt;
    };
    router_ = std::make_unique<BridgeRouter>(loop_.dispatcher(), worker_, commands_, http_,
                                             std::move(services));
  }

  // Sends one message and waits for its one reply; counts replies.
  json send(const std::string& message) {
    int replies = 0;
    std::string answer;
    const auto main_thread = std::this_thread::get_id();
    router_->handle(message, [&](const std::string& text) {
      EXPECT_EQ(std::this_thread::get_id(), main_thread);
      ++replies;
      answer = text;
    });
    // Checked without stopping, so when no reply comes the message is printed and the parse of the
    // empty answer below throws as well.
    EXPECT_TRUE(loop_.pump_until([&] { return replies > 0; })) << message;
    // The condition is never true, so the loop keeps pumping for the full 20 ms. A second reply to
    // the same message would show up in the count during that time.
    loop_.pump_until([] { return false; }, std::chrono::milliseconds(20));
    EXPECT_EQ(replies, 1) << message;
    return json::parse(answer);
  }

  testing::TestLoop loop_;
  CommandDispatcher commands_;
  SerialWorker worker_;
  HttpClient client_;
  HttpExchanges http_;
  // Declared after the loop, commands, worker and exchanges passed to its constructor, so it is
  // destroyed before them. Moving it above any of them would reverse that.
  std::unique_ptr<BridgeRouter> router_;
  std::thread::id command_thread_;
  // Starts at a value no test sends, so reading 4 later proves that the exit service was called
  // with the parsed code.
  int exit_code_ = -1;
  int settled_ = 0;
  std::optional<std::string> relaunch_failure_;
  std::string opened_;
};

// One message and the complete failure text expected for it. The name becomes part of the
// generated test's name, so it must be unique in the table and made of letters and digits.
struct MalformedCase {
  const char* name;
  const char* message;
  const char* failure;
};

// Adds the parameter through WithParamInterface because BridgeRouterTest already derives from
// testing::Test; TestWithParam would bring in a second Test base.
class MalformedBridgeMessage : public BridgeRouterTest,
                               public ::testing::WithParamInterface<MalformedCase> {};

TEST_P(MalformedBridgeMessage, IsRefusedWithAClearFailure) {
  const json reply = send(GetParam().message);
  EXPECT_EQ(reply["ok"], false);
  EXPECT_EQ(reply["error"], GetParam().failure);
}

// The rows also pin down the order of checks. The url "u" is no usable address, yet those rows
// expect the complaint about method or headers, so argument shapes are checked before the url is
// judged. A null id is reported as missing, not as having the wrong type. The last row passes the
// bridge's own checks and fails in the command's argument check, so its text lacks the "Malformed
// bridge message" prefix.
INSTANTIATE_TEST_SUITE_P(
    Table, MalformedBridgeMessage,
    ::testing::Values(
        MalformedCase{"NotJson", "{method", "Malformed bridge message: not a JSON object"},
        MalformedCase{"Array", "[1,2]", "Malformed bridge message: not a JSON object"},
        MalformedCase{"MethodMissing", "{}", "Malformed bridge message: `method` must be a string"},
        MalformedCase{"MethodNumber", R"({"method":7})",
                      "Malformed bridge message: `method` must be a string"},
        MalformedCase{"ParamsArray", R"({"method":"invoke","params":[]})",
                      "Malformed bridge message: `params` must be an object"},
        MalformedCase{"UnknownMethod", R"({"method":"shell.run"})",
                      "Unknown bridge method: shell.run"},
        MalformedCase{"NameNumber", R"({"method":"invoke","params":{"name":1}})",
                      "Malformed bridge message: `name` must be a string"},
        MalformedCase{"NameMissing", R"({"method":"invoke","params":{}})",
                      "Malformed bridge message: `name` is missing"},
        MalformedCase{"ArgsString", R"({"method":"invoke","params":{"name":"echo","args":"x"}})",
                      "Malformed bridge message: `args` must be an object"},
        MalformedCase{"UrlObject", R"({"method":"opener.openUrl","params":{"url":{}}})",
                      "Malformed bridge message: `url` must be a string"},
        MalformedCase{"PathArray", R"({"method":"opener.revealItem","params":{"path":[]}})",
                      "Malformed bridge message: `path` must be a string"},
        MalformedCase{"HttpIdNumber",
                      R"({"method":"http.open","params":{"id":5,"url":"http://127.0.0.1:3847/"}})",
                      "Malformed bridge message: `id` must be a string"},
        MalformedCase{"HttpUrlMissing", R"({"method":"http.open","params":{"id":"a"}})",
                      "Malformed bridge message: `url` is missing"},
        MalformedCase{"HttpMethodBoolean",
                      R"({"method":"http.open","params":{"id":"a","url":"u","method":true}})",
                      "Malformed bridge message: `method` must be a string"},
        MalformedCase{
            "HeadersNotPairs",
            R"({"method":"http.open","params":{"id":"a","url":"u","headers":[["a",1]]}})",
            "Malformed bridge message: `headers` must be a list of [name, value] strings"},
        MalformedCase{
            "HeadersObject",
            R"({"method":"http.open","params":{"id":"a","url":"u","headers":{"a":"b"}}})",
            "Malformed bridge message: `headers` must be a list of [name, value] strings"},
        MalformedCase{"AbortIdNull", R"({"method":"http.abort","params":{"id":null}})",
                      "Malformed bridge message: `id` is missing"},
        MalformedCase{"ExitCodeNumber", R"({"method":"process.exit","params":{"code":3}})",
                      "Malformed bridge message: `code` must be a string"},
        MalformedCase{"ExitCodeText", R"({"method":"process.exit","params":{"code":"soon"}})",
                      "Malformed bridge message: `code` must be a whole number"},
        MalformedCase{"CommandArgumentNumber",
                      R"({"method":"invoke","params":{"name":"echo","args":{"text":1}}})",
                      "invalid args `text` for command `echo`: invalid type: expected a string"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(BridgeRouterTest, CommandsRunOnTheWorkerAndReplyOnTheMainThread) {
  const json reply = send(R"({"method":"invoke","params":{"name":"echo","args":{"text":"hi"}}})");
  // Compared as JSON values, so the order of keys in the reply text doesn't matter here.
  EXPECT_EQ(reply, json({{"ok", true}, {"value", "hi"}}));
  // A default thread id would also differ from this thread's, so it is the echoed "hi" above that
  // proves the handler ran.
  EXPECT_NE(command_thread_, std::this_thread::get_id());
  // Differs from the registered name by one capital, which shows that command names are matched
  // with case.
  EXPECT_EQ(send(R"({"method":"invoke","params":{"name":"Echo","args":{}}})")["error"],
            "command Echo not found");
}

TEST_F(BridgeRouterTest, CommandRepliesAfterTheLoopEndedAreDropped) {
  // Atomic because a reply that wrongly got through might run on the worker thread while this one
  // reads the count.
  std::atomic<int> replies{0};
  router_->handle(R"({"method":"invoke","params":{"name":"echo","args":{"text":"late"}}})",
                  [&](const std::string&) { ++replies; });
  // The loop hasn't been pumped since the message was handed over, so even a command that has
  // already finished can't have had its reply delivered through the loop before the close.
  loop_.dispatcher().close();
  // The worker finishes the command; its reply must not run anywhere.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // Pumping once more gives a reply that was queued despite the close its chance to run and be
  // counted.
  loop_.pump_until([] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(replies, 0);
}

TEST_F(BridgeRouterTest, ServicesAnswerAndReachThePlatform) {
  EXPECT_EQ(send(R"({"method":"app.getVersion"})")["value"], "0.3.9");
  // Null params are accepted like absent ones, while the table above refuses an array.
  EXPECT_EQ(send(R"({"method":"app.getName","params":null})")["value"], "Lumenary");
  EXPECT_EQ(send(R"({"method":"updater.check"})")["value"], nullptr);
  EXPECT_EQ(send(R"({"method":"opener.openUrl","params":{"url":"https://x.example/"}})")["ok"],
            true);
  EXPECT_EQ(opened_, "https://x.example/");
  EXPECT_EQ(send(R"({"method":"window.closeSettled"})")["ok"], true);
  EXPECT_EQ(settled_, 1);
  // The exit code travels as text: "4" is parsed to the int 4, and a JSON number is refused in the
  // table above.
  EXPECT_EQ(send(R"({"method":"process.exit","params":{"code":"4"}})")["ok"], true);
  EXPECT_EQ(exit_code_, 4);
}

TEST_F(BridgeRouterTest, RelaunchReportsFailureNeverSuccess) {
  relaunch_failure_ = "/gone/lumenary-desktop: No such file or directory (os error 2)";
  const json failed = send(R"({"method":"process.relaunch"})");
  EXPECT_EQ(failed["ok"], false);
  // The router puts its own sentence with the product name before the text returned by the
  // service, which is passed on unchanged.
  EXPECT_EQ(failed["error"],
            "Could not relaunch Lumenary: /gone/lumenary-desktop: No such file or directory (os "
            "error 2)");
  // With the failure cleared, the same message must now succeed, so the error above came from the
  // service's answer and not from the method itself.
  relaunch_failure_.reset();
  EXPECT_EQ(send(R"({"method":"process.relaunch"})")["ok"], true);
}

TEST_F(BridgeRouterTest, HttpOpenRefusesOutOfScopeUrlsAndDuplicateIds) {
  const json refused =
      send(R"({"method":"http.open","params":{"id":"a","url":"https://evil.example/"}})");
  EXPECT_EQ(refused["error"], "url not allowed on the configured scope: https://evil.example/");
  EXPECT_EQ(
      send(R"({"method":"http.open","params":{"id":"b","url":"http://127.0.0.1:3847/x"}})")["ok"],
      true);
  // The same id is sent again without an abort in between, so it must still count as taken
  // although the first open has already been answered.
  EXPECT_EQ(
      send(
          R"({"method":"http.open","params":{"id":"b","url":"http://127.0.0.1:3847/x"}})")["error"],
      "Invalid HTTP request id");
  EXPECT_EQ(send(R"({"method":"http.abort","params":{"id":"b"}})")["ok"], true);
  // Zero covers both ids: the abort released "b", and the refused open for "a" left no entry
  // behind.
  EXPECT_EQ(http_.size(), 0u);
}

}  // namespace
}  // namespace lumenary
