// Provider building blocks without a server: event-stream parsing, both wire
// formats, failure classification, context trimming, the system prompt and
// the streaming HTTP client against the fake provider.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "fake_provider.h"
#include "providers/conversation_context.h"
#include "providers/http_stream.h"
#include "providers/provider_turn.h"
#include "providers/sse_parser.h"
#include "providers/wire_format.h"
#include "rules/system_prompt.h"

namespace lumenary::server {
namespace {

using nlohmann::json;

// Feeds the same bytes whole and in pieces of 1, 2 and 7. Single bytes split every CRLF between
// two calls, which must not look like two line ends. The unfinished "data: tail" gives no event
// but has to be reported as partial.
TEST(SseParser, SameEventsHoweverTheBytesAreSplit) {
  const std::string body =
      ": comment\r\n"
      "event: message_start\r\n"
      "data: {\"a\":1}\r\n\r\n"
      "data: first\n"
      "data:second\n\n"
      "event: lonely\n\n"  // no data: no event
      "data: cr\r\r"
      "data: tail";  // incomplete at the end
  // The empty names show that an event name does not carry over, neither from message_start nor
  // from the event without data. The space after "data:" is optional, and two data lines are
  // joined by a newline.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"message_start", "{\"a\":1}"}, {"", "first\nsecond"}, {"", "cr"}};
  for (size_t piece : {body.size(), size_t{1}, size_t{2}, size_t{7}}) {
    SseParser parser;
    std::vector<SseEvent> events;
    for (size_t i = 0; i < body.size(); i += piece) {
      for (SseEvent& e : parser.feed(std::string_view(body).substr(i, piece))) {
        events.push_back(std::move(e));
      }
    }
    ASSERT_EQ(events.size(), expected.size()) << "pieces of " << piece;
    for (size_t i = 0; i < events.size(); ++i) {
      EXPECT_EQ(events[i].event, expected[i].first);
      EXPECT_EQ(events[i].data, expected[i].second);
    }
    EXPECT_TRUE(parser.hasPartialEvent());
  }
}

// Applies the events in order to one progress object, as a live stream would. The event name is
// left empty, so the result must follow from the data alone.
StreamProgress play(WireFormat format, const std::vector<std::string>& data) {
  StreamProgress progress;
  for (const std::string& d : data) applyProviderEvent(format, SseEvent{"", d}, progress);
  return progress;
}

// The output count of 1 in message_start is replaced by the 12 in message_delta, not added to it.
// The ping and the thinking text must leave no trace in the answer's text.
TEST(WireFormat, AnthropicStreamGivesTextUsageAndEnd) {
  StreamProgress p = play(
      WireFormat::kAnthropicMessages,
      {R"({"type":"message_start","message":{"usage":{"input_tokens":40,"cache_read_input_tokens":7,"cache_creation_input_tokens":3,"output_tokens":1}}})",
       R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
       R"({"type":"ping"})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi "}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
       R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"there"}})",
       R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":12}})",
       R"({"type":"message_stop"})"});
  EXPECT_EQ(p.text, "Hi there");
  EXPECT_TRUE(p.complete);
  EXPECT_FALSE(p.error);
  EXPECT_TRUE(p.usage_seen);
  EXPECT_EQ(p.usage.input, 40);
  EXPECT_EQ(p.usage.output, 12);
  EXPECT_EQ(p.usage.cache_read, 7);
  EXPECT_EQ(p.usage.cache_write, 3);

  StreamProgress failed =
      play(WireFormat::kAnthropicMessages,
           {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})"});
  EXPECT_EQ(failed.error.value_or(""), "Overloaded");
  EXPECT_FALSE(failed.complete);
}

// The usage comes after the finish reason, in a chunk without choices, so reading has to go on
// once finish_seen is set. Of 50 prompt tokens 20 were cached, which leaves 30 as input. The
// closing [DONE] is not JSON and must not be treated as an error.
TEST(WireFormat, ChatCompletionsStreamGivesTextUsageAndEnd) {
  StreamProgress p = play(
      WireFormat::kChatCompletions,
      {R"({"choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{"content":"Hi "},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{"content":"there"},"finish_reason":null}]})",
       R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
       R"({"choices":[],"usage":{"prompt_tokens":50,"completion_tokens":9,"prompt_tokens_details":{"cached_tokens":20}}})",
       "[DONE]"});
  EXPECT_EQ(p.text, "Hi there");
  EXPECT_TRUE(p.finish_seen);
  EXPECT_TRUE(p.complete);
  EXPECT_EQ(p.usage.input, 30) << "cached tokens are counted apart";
  EXPECT_EQ(p.usage.cache_read, 20);
  EXPECT_EQ(p.usage.output, 9);
  EXPECT_EQ(p.usage.cache_write, 0);

  StreamProgress failed =
      play(WireFormat::kChatCompletions, {R"({"error":{"message":"model not loaded"}})"});
  EXPECT_EQ(failed.error.value_or(""), "model not loaded");
}

TEST(WireFormat, RequestsCarryTheKeyOnlyWhereTheFormatWantsIt) {
  ProviderCall call;
  call.base_url = "http://127.0.0.1:9/v1";
  call.model = "m";
  call.system_prompt = "Be brief.";
  call.messages = {{"user", "a"}, {"assistant", "b"}, {"user", "c"}};

  // No api_key has been set at this point. The system prompt travels as the first message here,
  // which makes four messages out of three.
  call.format = WireFormat::kChatCompletions;
  HttpStreamRequest open = buildProviderRequest(call);
  EXPECT_EQ(open.url, "http://127.0.0.1:9/v1/chat/completions");
  for (const std::string& header : open.headers) {
    EXPECT_EQ(header.find("Authorization"), std::string::npos) << "no key, no header";
  }
  json body = json::parse(open.body);
  EXPECT_EQ(body["messages"][0], (json{{"role", "system"}, {"content", "Be brief."}}));
  EXPECT_EQ(body["messages"].size(), 4u);
  EXPECT_EQ(body["stream_options"]["include_usage"], true);

  // The same call in the other format: the key goes into x-api-key, the system prompt has a field
  // of its own, so three messages remain, and max_tokens must be present because this API requires
  // it. The base address has no /v1 here, so the builder adds it.
  call.format = WireFormat::kAnthropicMessages;
  call.base_url = "https://api.example";
  call.api_key = "sk-1";
  HttpStreamRequest anthropic = buildProviderRequest(call);
  EXPECT_EQ(anthropic.url, "https://api.example/v1/messages");
  EXPECT_NE(std::find(anthropic.headers.begin(), anthropic.headers.end(), "x-api-key: sk-1"),
            anthropic.headers.end());
  body = json::parse(anthropic.body);
  EXPECT_EQ(body["system"], "Be brief.");
  EXPECT_EQ(body["messages"].size(), 3u);
  EXPECT_GT(body["max_tokens"].get<int>(), 0);
}

TEST(WireFormat, ErrorBodiesAndModelLists) {
  EXPECT_EQ(providerErrorText(R"({"type":"error","error":{"type":"x","message":"bad key"}})"),
            "bad key");
  EXPECT_EQ(providerErrorText(R"({"error":"quota"})"), "quota");
  // A body that is not JSON is shown as it is, with the line break turned into a space so that the
  // message stays on one line.
  EXPECT_EQ(providerErrorText("<html>\nBad Gateway</html>"), "<html> Bad Gateway</html>");
  // The input has 296 + 3 × 2 = 302 bytes in UTF-8. A 297th byte would be half of the first é, so
  // the text stops at 296 and becomes 299 bytes long with the dots.
  const std::string long_text = providerErrorText(std::string(296, 'a') + "\u00e9\u00e9\u00e9");
  EXPECT_EQ(long_text, std::string(296, 'a') + "...") << "cut before a whole character";
  // Entries with an empty id or none are left out and the order of the others is kept. Text that
  // is not JSON gives an empty list, not an exception.
  EXPECT_EQ(parseModelList(R"({"data":[{"id":"a"},{"id":""},{"name":"b"},{"id":"c"}]})"),
            (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(parseModelList("not json").empty());
}

// Only 429 and the 5xx statuses are worth another try. 401 and 403 ask for authorization, and the
// other 4xx statuses here count as model errors, which the same request would meet again.
TEST(ProviderFailures, StatusesMapToRunOutcomes) {
  struct Case {
    long status;
    std::string reason;
    bool retryable;
  };
  for (const Case& c : std::vector<Case>{{401, "authorization_needed", false},
                                         {403, "authorization_needed", false},
                                         {429, "provider_unavailable", true},
                                         {500, "provider_unavailable", true},
                                         {529, "provider_unavailable", true},
                                         {400, "model_error", false},
                                         {404, "model_error", false}}) {
    ProviderFailure failure = classifyProviderStatus("Anthropic", c.status, "why");
    EXPECT_EQ(failure.reason, c.reason) << c.status;
    EXPECT_EQ(failure.retryable, c.retryable) << c.status;
    // rfind with position 0 matches only at the very start, so the message has to begin with the
    // provider's name.
    EXPECT_EQ(failure.message.rfind("Anthropic ", 0), 0u) << failure.message;
    EXPECT_NE(failure.message.find("HTTP " + std::to_string(c.status) + ": why"),
              std::string::npos);
  }
}

// The limit covers the text of earlier turns, not the new message. With 15, "four" and "4" take 5
// and "three" and "33333" take 10, which fits exactly; "one" would need 13 more. With 4 even the
// newest turn is too long, and with 0 the new message is still sent. The turn "two" has no answer
// and is left out whatever the limit.
TEST(ConversationContext, KeepsTheNewestWholeTurnsThatFit) {
  const std::vector<EarlierTurn> turns = {
      {"one", "1111111111"}, {"two", ""}, {"three", "33333"}, {"four", "4"}};
  // Joins the message texts into one string, so a single comparison checks both which messages
  // were kept and their order.
  auto roles = [](const std::vector<ContextMessage>& messages) {
    std::string out;
    for (const ContextMessage& m : messages) out += m.text + "|";
    return out;
  };
  EXPECT_EQ(roles(contextMessages(turns, "now", 1000)), "one|1111111111|three|33333|four|4|now|");
  EXPECT_EQ(roles(contextMessages(turns, "now", 15)), "three|33333|four|4|now|")
      << "a turn that does not fit is dropped whole, with every older one";
  EXPECT_EQ(roles(contextMessages(turns, "now", 4)), "now|");
  EXPECT_EQ(roles(contextMessages({}, "now", 0)), "now|");
}

// Without rules the prompt has no marker at all. With rules the base prompt stays unchanged at the
// front, and the rules follow numbered in the order given. The line break inside the second rule
// becomes a space, so each rule keeps to one line, and the reason is added only where there is
// one.
TEST(SystemPrompt, StandingRulesGoBetweenTheMarkers) {
  const std::string bare = buildSystemPrompt({});
  EXPECT_EQ(bare.find(kStandingRulesBegin), std::string::npos);
  EXPECT_FALSE(bare.empty());

  std::vector<EnforcedRule> rules = {
      {"r1", "Use metric units", std::string("the reader is in Europe"), "manual", 1},
      {"r2", "Never invent\nquotes", std::nullopt, "mined", 2}};
  const std::string prompt = buildSystemPrompt(rules);
  EXPECT_EQ(prompt.rfind(bare, 0), 0u) << "the rules come after the base prompt";
  EXPECT_NE(prompt.find("<standing_rules>\n"
                        "1. Use metric units (why: the reader is in Europe)\n"
                        "2. Never invent quotes\n"
                        "</standing_rules>\n"),
            std::string::npos)
      << prompt;
}

// Runs posted callbacks on the test's thread, as the server's I/O loop would.
class PostedQueue {
 public:
  // The returned function keeps a pointer to this queue, so the queue must outlive the client that
  // posts to it; the test declares it first for that reason.
  HttpStreamClient::Post post() {
    return [this](std::function<void()> work) {
      std::lock_guard<std::mutex> lock(mutex_);
      work_.push_back(std::move(work));
      ready_.notify_all();
    };
  }
  // Runs callbacks until `done` holds; false on time-out.
  bool runUntil(const std::function<bool()>& done, int timeout_ms = 5000) {
    // The deadline is fixed once for the whole call, so a steady flow of callbacks does not extend
    // the waiting.
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done()) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!ready_.wait_until(lock, until, [&] { return !work_.empty(); })) return false;
      auto work = std::move(work_.front());
      work_.pop_front();
      // The callback runs without the lock because post() takes the same mutex: a callback that
      // posted more work would otherwise deadlock, and the client would be blocked meanwhile.
      lock.unlock();
      work();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> work_;
};

TEST(HttpStreamClient, IdleTimeOutsConnectionFailuresAndCancellation) {
  testing::FakeProvider fake;
  PostedQueue queue;
  HttpStreamClient client(queue.post());
  auto request = [&](const std::string& url, int idle_ms) {
    HttpStreamRequest r;
    r.url = url;
    r.body = R"({"model":"m","messages":[]})";
    r.headers = {"Content-Type: application/json"};
    r.idle_timeout_ms = idle_ms;
    r.connect_timeout_ms = 2000;
    return r;
  };
  struct Outcome {
    std::string body;
    std::optional<HttpStreamEnd> end;
  };
  // The handlers refer to the Outcome, which must therefore live until the transfer is over. An
  // end that stays empty means that the end callback has not run.
  auto handlers = [](Outcome& out) {
    return HttpStreamHandlers{[](long) {}, [&out](std::string chunk) { out.body += chunk; },
                              [&out](HttpStreamEnd end) { out.end = end; }};
  };

  // A provider that stays silent longer than the idle limit.
  testing::FakeReply silent;
  // The 2000 ms of silence are well beyond the 300 ms limit of the request, so the idle limit has
  // to end the transfer before the reply starts.
  silent.first_byte_delay_ms = 2000;
  fake.queue(silent);
  Outcome idle;
  client.start(request(fake.origin() + "/v1/messages", 300), handlers(idle));
  ASSERT_TRUE(queue.runUntil([&] { return idle.end.has_value(); }));
  EXPECT_FALSE(idle.end->transport_ok);
  EXPECT_EQ(idle.end->transport_error, "no data from the provider for 300 ms");

  // Nobody listening.
  Outcome refused;
  client.start(request("http://127.0.0.1:1/v1/messages", 5000), handlers(refused));
  ASSERT_TRUE(queue.runUntil([&] { return refused.end.has_value(); }));
  EXPECT_FALSE(refused.end->transport_ok);
  // The status stays 0 because no response ever arrived, which tells this failure from an HTTP
  // error.
  EXPECT_EQ(refused.end->status, 0);

  // A cancelled stream ends without a callback and closes its connection.
  testing::FakeReply slow;
  // Thirty pieces at 200 ms each make a stream of about 6 seconds, long enough to be still running
  // when it is cancelled.
  slow.piece_delay_ms = 200;
  slow.pieces = std::vector<std::string>(30, "x");
  fake.queue(slow);
  Outcome cancelled;
  uint64_t id = client.start(request(fake.origin() + "/v1/messages", 5000), handlers(cancelled));
  // Cancelling only after the first text has arrived makes sure that an open stream is hit, not a
  // connection still being set up.
  ASSERT_TRUE(
      queue.runUntil([&] { return cancelled.body.find("text_delta") != std::string::npos; }));
  const int gone_before = fake.clientsGone();  // the silent one above
  client.cancel(id);
  // Waits at most about 150 × 20 ms = 3 s for the provider to notice. That is shorter than the
  // rest of the stream, so the connection must have been closed by cancel and not by the reply's
  // normal end.
  for (int i = 0; i < 150 && fake.clientsGone() == gone_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(fake.clientsGone(), gone_before + 1) << "the connection stayed open";
  EXPECT_FALSE(cancelled.end.has_value());
  EXPECT_EQ(client.activeTransfers(), 0u);

  // And a normal stream arrives whole.
  Outcome whole;
  // No reply is queued, so the fake provider gives its default one. The same client is used again
  // to show that a time-out, a refused connection and a cancellation leave it working.
  client.start(request(fake.origin() + "/v1/messages", 5000), handlers(whole));
  ASSERT_TRUE(queue.runUntil([&] { return whole.end.has_value(); }));
  EXPECT_TRUE(whole.end->transport_ok);
  EXPECT_EQ(whole.end->status, 200);
  EXPECT_NE(whole.body.find("message_stop"), std::string::npos);
}

}  // namespace
}  // namespace lumenary::server
