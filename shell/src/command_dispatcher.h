// Command dispatcher: the table of shell commands the interface may invoke.
//
// A request is a command name plus a JSON object of named string arguments.
// Names match exactly (case-sensitive). Every declared argument must be present
// and be a string, or the request fails with an argument error before the
// handler runs. Handlers return a value or a failure string; nothing throws out
// of `dispatch`. The dispatcher itself holds no state after construction and is
// safe to call from one thread at a time (the serial command worker).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace lumenary {

// Success value of a command: nothing (null), a string or a boolean.
using CommandValue = std::variant<std::monostate, std::string, bool>;

// Either a success value or a failure string.
class CommandOutcome {
 public:
  static CommandOutcome Ok(CommandValue value = std::monostate{}) {
    return CommandOutcome(true, std::move(value), {});
  }
  static CommandOutcome Failure(std::string message) {
    return CommandOutcome(false, std::monostate{}, std::move(message));
  }

  bool ok() const { return ok_; }
  const CommandValue& value() const { return value_; }
  const std::string& failure() const { return failure_; }

  // The outcome as the bridge reply: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
  std::string to_reply_json() const;

 private:
  CommandOutcome(bool ok, CommandValue value, std::string failure)
      : ok_(ok), value_(std::move(value)), failure_(std::move(failure)) {}
  bool ok_;
  CommandValue value_;
  std::string failure_;
};

using CommandArguments = std::map<std::string, std::string, std::less<>>;
using CommandHandler = std::function<CommandOutcome(const CommandArguments&)>;

struct CommandSpec {
  std::string name;
  std::vector<std::string> arguments;
  CommandHandler handler;
};

class CommandDispatcher {
 public:
  explicit CommandDispatcher(std::vector<CommandSpec> table);

  // Runs the named command with arguments given as JSON object text.
  CommandOutcome dispatch(std::string_view name, std::string_view arguments_json) const;

  bool has(std::string_view name) const;

 private:
  std::map<std::string, CommandSpec, std::less<>> table_;
};

}  // namespace lumenary
