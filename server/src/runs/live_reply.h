// A reply produced while the run plays out (a provider's stream), as opposed
// to a script known in advance. The run engine starts it, commits the chat
// events it takes from it, and ends the run with its outcome. Everything
// happens on the server's I/O thread: the reply calls `wake` there whenever
// it has new events or has ended, and never after cancel().
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "storage/store.h"

namespace lumenary::server {

class LiveReply {
 public:
  struct Outcome {
    std::string state = "succeeded";
    std::string reason = "execution_completed";
    std::optional<std::string> error_text;
    UsageTotals usage;
  };

  virtual ~LiveReply() = default;
  virtual void start(std::function<void()> wake) = 0;
  // The chat events produced since the last call, oldest first.
  virtual std::vector<nlohmann::json> takeEvents() = 0;
  virtual bool ended() const = 0;
  virtual Outcome outcome() const = 0;
  // Stops at once (run cancelled, conversation deleted, server stopping).
  virtual void cancel() = 0;
};

}  // namespace lumenary::server
