// One model call to a provider, played out as a live reply: the streamed
// answer becomes "token" events as it arrives, its usage a "step_usage"
// event, and its end "done" — or an "error" event and a failed run whose
// reason says what went wrong ("authorization_needed" for a refused key,
// "provider_unavailable" for rate limits, server errors, lost connections and
// cut streams, "model_error" for a refused request). One retry with backoff
// is made for a transient failure before any text arrived, never after, so no
// text is ever sent twice. Lives on the server's I/O thread.
#pragma once

#include <memory>
#include <string>

#include "providers/http_stream.h"
#include "providers/wire_format.h"
#include "runs/live_reply.h"

namespace lumenary::server {

struct ProviderTurnSpec {
  ProviderCall call;
  std::string provider_name;  // "Anthropic", as the user reads it
  Price price;
  std::string thread_id;
  std::string model_id;  // the selected model, as the run reports it
  int64_t turn_number = 1;
  int connect_timeout_ms = 10000;
  int idle_timeout_ms = 120000;
  int retry_backoff_ms = 500;
};

class ProviderTurn : public LiveReply, public std::enable_shared_from_this<ProviderTurn> {
 public:
  ProviderTurn(HttpStreamClient& client, ProviderTurnSpec spec);

  void start(std::function<void()> wake) override;
  std::vector<nlohmann::json> takeEvents() override;
  bool ended() const override { return ended_; }
  Outcome outcome() const override { return outcome_; }
  void cancel() override;

 private:
  void send(int delay_ms);
  void onHead(uint64_t attempt, long status);
  void onBody(uint64_t attempt, const std::string& chunk);
  void onEnd(uint64_t attempt, const HttpStreamEnd& end);
  void emitText();
  void succeed();
  void fail(const std::string& message, const std::string& reason);
  void emitUsage();
  std::string clean(std::string text) const;  // never echoes the key back

  HttpStreamClient& client_;
  ProviderTurnSpec spec_;
  std::function<void()> wake_;
  uint64_t transfer_ = 0;
  uint64_t attempt_ = 0;
  bool cancelled_ = false;
  bool ended_ = false;
  bool text_committed_ = false;
  long status_ = 0;
  std::string error_body_;
  SseParser parser_;
  StreamProgress progress_;
  std::vector<nlohmann::json> events_;
  Outcome outcome_;
};

// The outcome of an HTTP failure status: reason code and what the user reads.
struct ProviderFailure {
  std::string reason;
  std::string message;
  bool retryable = false;
};
ProviderFailure classifyProviderStatus(const std::string& provider_name, long status,
                                       const std::string& provider_text);

}  // namespace lumenary::server
