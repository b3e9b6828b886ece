/*
 * Runs one provider call as a small state machine driven by HTTP callbacks. start() calls send(),
 * onHead() and onBody() feed the parser and collect events, and succeed() or fail() sets ended_
 * once; after new events the wake callback tells the reader to call takeEvents(). Callbacks are
 * ignored once the turn is cancelled or ended, or when they belong to an earlier attempt.
 * text_committed_ separates failures that may be retried from those that must be reported.
 */
#include "providers/provider_turn.h"

namespace lumenary::server {
using nlohmann::json;

namespace {

// Limits both what is already held and the part taken from a chunk, so the collected error text
// stays below 32 KiB.
constexpr size_t kMaxErrorBody = 16 * 1024;

json usageJson(const TokenCounts& c, double cost) {
  return json{{"input", c.input},
              {"output", c.output},
              {"cacheRead", c.cache_read},
              {"cacheWrite", c.cache_write},
              {"costUsd", cost}};
}

// Gives "HTTP 429: slow down" when the provider sent text, and plain "HTTP 429" when it sent none.
std::string withText(const std::string& head, const std::string& text) {
  return text.empty() ? head : head + ": " + text;
}

}  // namespace

// Expects a failure status; onEnd() calls it for nothing else. Statuses 429 and 500 upward are
// retryable, while a 401 or a 404 would fail the same way again. The text goes into the message
// unchanged, so the caller has to clean it first.
ProviderFailure classifyProviderStatus(const std::string& provider, long status,
                                       const std::string& text) {
  const std::string http = "HTTP " + std::to_string(status);
  if (status == 401 || status == 403) {
    return {"authorization_needed",
            provider + " refused the API key (" + withText(http, text) +
                "). Check or replace the key in Settings → Models.",
            false};
  }
  if (status == 429) {
    return {"provider_unavailable",
            provider + " is rate-limiting requests (" + withText(http, text) +
                "). Try again in a moment.",
            true};
  }
  if (status >= 500) {
    return {"provider_unavailable",
            provider + " is unavailable right now (" + withText(http, text) +
                "). Try again in a moment.",
            true};
  }
  return {"model_error", provider + " refused the request (" + withText(http, text) + ").", false};
}

ProviderTurn::ProviderTurn(HttpStreamClient& client, ProviderTurnSpec spec)
    : client_(client), spec_(std::move(spec)) {}

void ProviderTurn::start(std::function<void()> wake) {
  wake_ = std::move(wake);
  send(0);
}

// Used for the first call and for the retry, so it rebuilds the request and clears the state left
// by the previous attempt. Without that, a half-parsed event or old error text would leak into the
// new response.
void ProviderTurn::send(int delay_ms) {
  HttpStreamRequest request = buildProviderRequest(spec_.call);
  request.connect_timeout_ms = spec_.connect_timeout_ms;
  request.idle_timeout_ms = spec_.idle_timeout_ms;
  request.start_delay_ms = delay_ms;
  const uint64_t attempt = ++attempt_;
  status_ = 0;
  error_body_.clear();
  parser_ = SseParser{};
  progress_ = StreamProgress{};
  // Weak pointers let the turn be destroyed while a transfer is running; late callbacks then do
  // nothing. This needs the turn to be owned by a shared_ptr.
  std::weak_ptr<ProviderTurn> weak = weak_from_this();
  HttpStreamHandlers handlers;
  handlers.on_head = [weak, attempt](long status) {
    if (auto self = weak.lock()) self->onHead(attempt, status);
  };
  handlers.on_body = [weak, attempt](std::string chunk) {
    if (auto self = weak.lock()) self->onBody(attempt, chunk);
  };
  handlers.on_end = [weak, attempt](HttpStreamEnd end) {
    if (auto self = weak.lock()) self->onEnd(attempt, end);
  };
  transfer_ = client_.start(std::move(request), std::move(handlers));
}

// Hands over the pending events and leaves an empty list, so an event is delivered once.
std::vector<json> ProviderTurn::takeEvents() { return std::exchange(events_, {}); }

void ProviderTurn::cancel() {
  if (cancelled_) return;
  // Set before the transfer is cancelled, so a callback arriving during or after the cancel is
  // ignored.
  cancelled_ = true;
  if (!ended_) client_.cancel(transfer_);
}

void ProviderTurn::onHead(uint64_t attempt, long status) {
  if (cancelled_ || ended_ || attempt != attempt_) return;
  status_ = status;
}

void ProviderTurn::onBody(uint64_t attempt, const std::string& chunk) {
  if (cancelled_ || ended_ || attempt != attempt_) return;
  // status_ is 0 until the head arrives, so only a body under a 2xx status reaches the event
  // parser; the rest is kept as error text for onEnd().
  if (status_ < 200 || status_ >= 300) {
    if (error_body_.size() < kMaxErrorBody) error_body_ += chunk.substr(0, kMaxErrorBody);
    return;
  }
  for (const SseEvent& event : parser_.feed(chunk)) {
    applyProviderEvent(spec_.call.format, event, progress_);
    // Events after an error or the end marker in the same chunk are ignored.
    if (progress_.error || progress_.complete) break;
  }
  // Text is emitted before the error is handled, so a chunk holding both a delta and an error is
  // reported as "part way through the reply".
  emitText();
  if (progress_.error) {
    client_.cancel(transfer_);
    fail(spec_.provider_name + " reported an error " +
             (text_committed_ ? "part way through the reply" : "before replying") + ": " +
             clean(*progress_.error) + ".",
         "provider_unavailable");
  } else if (progress_.complete) {
    // The end marker finishes the turn without waiting for the connection to close; the later
    // onEnd() returns early because ended_ is set.
    succeed();
  }
  if (wake_) wake_();
}

// The order of the branches matters: an HTTP failure first, then a lost connection that can be
// retried, then one that cannot, and last a clean close. Status 0, meaning no response, skips the
// first branch.
void ProviderTurn::onEnd(uint64_t attempt, const HttpStreamEnd& end) {
  if (cancelled_ || ended_ || attempt != attempt_) return;
  if (end.status != 0) status_ = end.status;
  const bool first_attempt = attempt_ == 1;
  if (status_ >= 300 || (status_ != 0 && status_ < 200)) {
    ProviderFailure failure =
        classifyProviderStatus(spec_.provider_name, status_, clean(providerErrorText(error_body_)));
    if (failure.retryable && first_attempt) {
      // Returns without waking the reader, since a retry adds no events. The new attempt number
      // also shuts out callbacks from the old transfer.
      send(spec_.retry_backoff_ms);
      return;
    }
    fail(failure.message, failure.reason);
  } else if (!end.transport_ok && !text_committed_ && first_attempt) {
    send(spec_.retry_backoff_ms);
    return;
  } else if (!end.transport_ok) {
    const std::string why = clean(end.transport_error);
    if (text_committed_) {
      fail("The connection to " + spec_.provider_name + " was lost part way through the reply (" +
               why + ").",
           "provider_unavailable");
    } else if (status_ != 0) {
      fail("The connection to " + spec_.provider_name + " was lost before the reply began (" + why +
               ").",
           "provider_unavailable");
    } else {
      fail("Could not reach " + spec_.provider_name + ": " + why + ".", "provider_unavailable");
    }
  } else if (progress_.finish_seen && spec_.call.format == WireFormat::kChatCompletions) {
    // Some Chat Completions servers close the stream without "[DONE]".
    succeed();
  } else {
    fail(spec_.provider_name + (text_committed_ ? " stopped part way through the reply."
                                                : " closed the connection without replying."),
         "provider_unavailable");
  }
  if (wake_) wake_();
}

void ProviderTurn::emitText() {
  if (progress_.text.empty()) return;
  events_.push_back(json{{"type", "token"}, {"delta", std::exchange(progress_.text, {})}});
  // From here on a retry is ruled out, because the reader may already have this text.
  text_committed_ = true;
}

// The turn makes a single model call, so the step and cumulative figures are equal.
void ProviderTurn::emitUsage() {
  const double cost = costOf(spec_.price, progress_.usage);
  const TokenCounts& c = progress_.usage;
  outcome_.usage = UsageTotals{1, c.input, c.output, c.cache_read, c.cache_write, cost};
  events_.push_back(json{{"type", "step_usage"},
                         {"step", 1},
                         {"usage", usageJson(c, cost)},
                         {"cumulative", usageJson(c, cost)}});
}

void ProviderTurn::succeed() {
  ended_ = true;
  // Emits leftover text, then usage, then "done". emitUsage() has to run first because the "done"
  // event takes its cost from outcome_.
  emitText();
  emitUsage();
  events_.push_back(
      json{{"type", "done"},
           {"threadId", spec_.thread_id},
           {"model", spec_.model_id},
           {"usage", usageJson(progress_.usage, outcome_.usage.cost_usd)},
           {"turn", {{"user", spec_.turn_number}, {"assistant", spec_.turn_number}}}});
}

// Text that already arrived is kept and sent ahead of the error event.
void ProviderTurn::fail(const std::string& message, const std::string& reason) {
  ended_ = true;
  emitText();
  // A call the provider began answering was billed: its usage is recorded too.
  if (progress_.usage_seen) emitUsage();
  events_.push_back(json{{"type", "error"}, {"message", message}});
  outcome_.state = "failed";
  outcome_.reason = reason;
  outcome_.error_text = message;
}

std::string ProviderTurn::clean(std::string text) const {
  const std::string& key = spec_.call.api_key;
  // Also guards the loop: an empty key, as a provider without one has, would match at every
  // position.
  if (key.size() < 4) return text;
  for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at)) {
    text.replace(at, key.size(), "[key]");
  }
  return text;
}

}  // namespace lumenary::server
