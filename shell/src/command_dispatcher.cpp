/*
 * Runs named commands and turns their outcomes into reply text. The constructor indexes the specs
 * by name; a dispatch finds the spec, parses the argument text, copies out the declared strings
 * and hands just those to the handler. A problem on the way becomes a failure outcome, so the
 * handler sees only complete arguments.
 */
#include "command_dispatcher.h"

#include <nlohmann/json.hpp>

namespace lumenary {

std::string CommandOutcome::to_reply_json() const {
  nlohmann::json reply;
  reply["ok"] = ok_;
  if (!ok_) {
    reply["error"] = failure_;
  } else if (const auto* text = std::get_if<std::string>(&value_)) {
    reply["value"] = *text;
  } else if (const auto* flag = std::get_if<bool>(&value_)) {
    reply["value"] = *flag;
  } else {
    reply["value"] = nullptr;
  }
  // Replace invalid UTF-8 rather than throwing: failure texts can carry OS bytes.
  return reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

CommandDispatcher::CommandDispatcher(std::vector<CommandSpec> table) {
  for (auto& spec : table) {
    // The key is copied first because the spec is moved from in the same call. If two specs share
    // a name, the first one stays.
    std::string name = spec.name;
    table_.emplace(std::move(name), std::move(spec));
  }
}

bool CommandDispatcher::has(std::string_view name) const { return table_.contains(name); }

CommandOutcome CommandDispatcher::dispatch(std::string_view name,
                                           std::string_view arguments_json) const {
  auto found = table_.find(name);
  if (found == table_.end()) {
    return CommandOutcome::Failure("command " + std::string(name) + " not found");
  }
  const CommandSpec& spec = found->second;

  nlohmann::json parsed = nlohmann::json::parse(arguments_json, nullptr, false);
  // Empty text does not parse, so it is replaced by an empty object before the check below could
  // refuse it.
  if (arguments_json.empty()) parsed = nlohmann::json::object();
  if (parsed.is_discarded() || !parsed.is_object()) {
    return CommandOutcome::Failure("invalid args for command " + spec.name +
                                   ": arguments must be a JSON object");
  }

  CommandArguments arguments;
  // Null counts as missing. Undeclared members are ignored, and the first bad one in declared
  // order decides the error.
  for (const auto& key : spec.arguments) {
    auto member = parsed.find(key);
    if (member == parsed.end() || member->is_null()) {
      return CommandOutcome::Failure("invalid args `" + key + "` for command `" + spec.name +
                                     "`: command " + spec.name + " missing required key " + key);
    }
    if (!member->is_string()) {
      return CommandOutcome::Failure("invalid args `" + key + "` for command `" + spec.name +
                                     "`: invalid type: expected a string");
    }
    arguments.emplace(key, member->get<std::string>());
  }
  return spec.handler(arguments);
}

}  // namespace lumenary
