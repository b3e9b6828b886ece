// Routing of the page's bridge messages, independent of the window system.
//
// The page side posts one JSON text per call: {"method": "...", "params": {...}}.
// Each message is checked against the method's parameter table before anything
// runs: a message that is not such an object, an unknown method, or a member
// of the wrong type (a `name`, `url` or `id` that is not a string, …) is
// refused with a clear failure string; nothing throws out of `handle`.
// Answers are JSON texts {"ok":true,"value":…} or {"ok":false,"error":"…"}.
//
// `handle` runs on the main thread and its reply is always delivered on the
// main thread, exactly once (maybe later): shell commands run on the serial
// command worker and their answers come back through the main-loop
// dispatcher; once the loop has ended they are dropped.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "command_dispatcher.h"
#include "http_exchange.h"
#include "main_loop_dispatcher.h"
#include "serial_worker.h"

namespace lumenary {

struct BridgeRequest {
  std::string method;
  nlohmann::json params;  // always an object; members checked against the method's table
};

// The request, or the failure string for a malformed or unknown message.
std::variant<BridgeRequest, std::string> parse_bridge_message(std::string_view text);

std::string bridge_value_reply(const nlohmann::json& value);
std::string bridge_failure_reply(const std::string& failure);

// What the platform provides to the router; called on the main thread.
struct BridgeServices {
  std::string product_name;
  std::string version;
  std::function<void()> toggle_maximize;
  // Starts the new process; the failure text when it could not be started.
  // On success the platform ends this process after the reply went out.
  std::function<std::optional<std::string>()> relaunch;
  std::function<void(int code)> exit;
  // The page finished the clean-up work of a close request.
  std::function<void()> close_settled;
  std::function<std::optional<std::string>(std::string_view url)> open_url;
  std::function<std::optional<std::string>(std::string_view path)> reveal_item;
  // The updater (see updater_bridge.h); their replies arrive later, on the main
  // thread. Unset: no update is ever found.
  std::function<void(std::function<void(const std::string&)> reply)> check_update;
  std::function<void(const std::string& version, const std::string& channel,
                     std::function<void(const std::string&)> reply)>
      install_update;
};

class BridgeRouter {
 public:
  using Reply = std::function<void(const std::string& reply_json)>;

  BridgeRouter(MainLoopDispatcher& dispatcher, SerialWorker& command_worker,
               const CommandDispatcher& commands, HttpExchanges& http, BridgeServices services);

  // Main thread. `reply` is called exactly once, on the main thread.
  void handle(std::string_view message, Reply reply);

 private:
  void route(const BridgeRequest& request, const Reply& reply);

  MainLoopDispatcher& dispatcher_;
  SerialWorker& command_worker_;
  const CommandDispatcher& commands_;
  HttpExchanges& http_;
  BridgeServices services_;
};

}  // namespace lumenary
