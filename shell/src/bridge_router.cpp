/*
 * Takes a page message from text to reply. The text is parsed and checked against a static method
 * table, then a chain of name comparisons picks the service, the HTTP exchange or the command
 * worker that does the work. Because the check comes first, the routing code reads members without
 * testing their types again. Most branches answer before they return; commands and updater calls
 * take a copy of the reply closure and answer later. A new method needs both a table entry and a
 * routing branch.
 */
#include "bridge_router.h"

#include <charconv>
#include <map>
#include <vector>

namespace lumenary {

namespace {

using nlohmann::json;

// The shapes a member can be required to have; each one needs a case in check_member.
enum class Kind { kString, kObject, kHeaderList };

struct Member {
  // Points at a string literal in the method table, so it needs no owner.
  const char* name;
  Kind kind;
  bool required;
};

// Every method the page side may call, with its members.
const std::map<std::string, std::vector<Member>, std::less<>>& method_table() {
  // Built on the first call and constant afterwards. An empty list means the method takes no
  // members; members that are sent but not listed are ignored rather than refused.
  static const std::map<std::string, std::vector<Member>, std::less<>> table = {
      {"invoke", {{"name", Kind::kString, true}, {"args", Kind::kObject, false}}},
      {"app.getVersion", {}},
      {"app.getName", {}},
      {"process.exit", {{"code", Kind::kString, false}}},
      {"process.relaunch", {}},
      {"window.toggleMaximize", {}},
      {"window.startDragging", {}},
      {"window.closeSettled", {}},
      {"opener.openUrl", {{"url", Kind::kString, true}}},
      {"opener.revealItem", {{"path", Kind::kString, true}}},
      {"http.open",
       {{"id", Kind::kString, true},
        {"url", Kind::kString, true},
        {"method", Kind::kString, false},
        {"headers", Kind::kHeaderList, false}}},
      {"http.abort", {{"id", Kind::kString, true}}},
      {"updater.check", {}},
      {"updater.downloadAndInstall",
       {{"version", Kind::kString, true}, {"id", Kind::kString, true}}},
  };
  return table;
}

std::string malformed(const std::string& detail) { return "Malformed bridge message: " + detail; }

// An empty list passes. The size test comes before the element access, so a pair such as
// ["Accept"] is refused without reading a second element.
bool is_header_list(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& pair : value) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string()) {
      return false;
    }
  }
  return true;
}

// Returns the failure text, or nothing when the member is acceptable. An explicit null counts as
// absent, so it fails a required member and passes an optional one.
std::optional<std::string> check_member(const Member& member, const json& params) {
  auto found = params.find(member.name);
  const std::string quoted = std::string("`") + member.name + "`";
  if (found == params.end() || found->is_null()) {
    if (member.required) return malformed(quoted + " is missing");
    return std::nullopt;
  }
  switch (member.kind) {
    case Kind::kString:
      if (!found->is_string()) return malformed(quoted + " must be a string");
      break;
    case Kind::kObject:
      if (!found->is_object()) return malformed(quoted + " must be an object");
      break;
    case Kind::kHeaderList:
      if (!is_header_list(*found))
        return malformed(quoted + " must be a list of [name, value] strings");
      break;
  }
  return std::nullopt;
}

// The fallback covers an absent or null optional member. For required members the earlier check
// has already ruled it out.
std::string string_member(const json& params, const char* name, const char* fallback = "") {
  auto found = params.find(name);
  return found != params.end() && found->is_string() ? found->get<std::string>() : fallback;
}

std::string dump(const json& value) {
  // Invalid UTF-8 from the system (file names, error texts) is replaced, never thrown.
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

// A braced list of pairs that each start with a string becomes a JSON object, not an array.
std::string bridge_value_reply(const json& value) { return dump({{"ok", true}, {"value", value}}); }

std::string bridge_failure_reply(const std::string& failure) {
  return dump({{"ok", false}, {"error", failure}});
}

std::variant<BridgeRequest, std::string> parse_bridge_message(std::string_view text) {
  // With exceptions switched off, a syntax error gives a discarded value, which the next line
  // turns into a failure text.
  json message = json::parse(text, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return malformed("not a JSON object");
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    return malformed("`method` must be a string");
  }
  // Parameters start as an empty object, so a message with absent or null `params` still goes
  // through the member checks: {"method":"app.getName"} is accepted, while {"method":"http.abort"}
  // fails with "`id` is missing".
  BridgeRequest request{method->get<std::string>(), json::object()};
  if (auto params = message.find("params"); params != message.end() && !params->is_null()) {
    if (!params->is_object()) return malformed("`params` must be an object");
    request.params = std::move(*params);
  }
  auto spec = method_table().find(request.method);
  if (spec == method_table().end()) return "Unknown bridge method: " + request.method;
  // Members are checked in table order and the first problem is the one reported.
  for (const Member& member : spec->second) {
    if (auto problem = check_member(member, request.params)) return *problem;
  }
  return request;
}

BridgeRouter::BridgeRouter(MainLoopDispatcher& dispatcher, SerialWorker& command_worker,
                           const CommandDispatcher& commands, HttpExchanges& http,
                           BridgeServices services)
    : dispatcher_(dispatcher),
      command_worker_(command_worker),
      commands_(commands),
      http_(http),
      services_(std::move(services)) {}

void BridgeRouter::handle(std::string_view message, Reply reply) {
  dispatcher_.require_main_thread("a bridge message");
  auto parsed = parse_bridge_message(message);
  if (auto* failure = std::get_if<std::string>(&parsed))
    return reply(bridge_failure_reply(*failure));
  try {
    // The reply is passed by reference; branches that answer later must copy it, because this
    // function's own closure is gone once it returns.
    route(std::get<BridgeRequest>(parsed), reply);
  } catch (const std::exception& error) {
    // Last line of defence: a failing service never ends the process.
    reply(bridge_failure_reply(std::string("Bridge request failed: ") + error.what()));
  }
}

void BridgeRouter::route(const BridgeRequest& request, const Reply& reply) {
  const std::string& method = request.method;
  const json& params = request.params;
  // The answer for calls without a result: {"ok":true,"value":null}.
  const std::string ok_null = bridge_value_reply(nullptr);
  // Maps the services' convention onto a reply: no text means success, a text means failure. It
  // captures by reference, so it may only be used before this function returns.
  auto outcome = [&](const std::optional<std::string>& failure) {
    reply(failure ? bridge_failure_reply(*failure) : ok_null);
  };

  if (method == "invoke") {
    const std::string name = string_member(params, "name");
    // The dispatcher takes JSON text, so the arguments are serialised again; absent or null `args`
    // become "{}".
    const std::string arguments = dump(
        params.contains("args") && params["args"].is_object() ? params["args"] : json::object());
    // The job captures these two pointers and copies of the strings, not the router or the
    // request, since the request is gone by the time the job runs. Both pointed-to objects must
    // outlive the queued jobs.
    MainLoopDispatcher* dispatcher = &dispatcher_;
    const CommandDispatcher* commands = &commands_;
    // The reply closure is held by the main loop only: the worker job carries
    // it to the dispatcher, which drops it (unrun) once the loop has ended.
    command_worker_.submit([dispatcher, commands, name, arguments, reply] {
      std::string answer = commands->dispatch(name, arguments).to_reply_json();
      // Hops back to the main thread, the only one on which the reply may be called.
      dispatcher->post([reply, answer = std::move(answer)] { reply(answer); });
    });
    return;
  }
  if (method == "app.getVersion") return reply(bridge_value_reply(services_.version));
  if (method == "app.getName") return reply(bridge_value_reply(services_.product_name));
  if (method == "process.exit") {
    const std::string text = string_member(params, "code", "0");
    int code = 0;
    // The whole text must be a number that fits an int: "3" and "-1" pass, while "3x", "" and
    // "99999999999" are refused. Comparing the end pointer is what catches trailing characters.
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), code);
    if (error != std::errc() || end != text.data() + text.size()) {
      return reply(bridge_failure_reply(malformed("`code` must be a whole number")));
    }
    // Answer first, because the process may be gone once the exit service has been called.
    reply(ok_null);
    if (services_.exit) services_.exit(code);
    return;
  }
  if (method == "process.relaunch") {
    if (!services_.relaunch) return outcome("Relaunch is not available");
    auto failure = services_.relaunch();
    if (failure) return reply(bridge_failure_reply("Could not relaunch Lumenary: " + *failure));
    return reply(ok_null);
  }
  if (method == "window.toggleMaximize") {
    if (services_.toggle_maximize) services_.toggle_maximize();
    return reply(ok_null);
  }
  if (method == "window.startDragging") {
    // The standard window frame carries the move handle on Linux.
    return reply(ok_null);
  }
  if (method == "window.closeSettled") {
    // As with exit, the page gets its answer before the close goes on.
    reply(ok_null);
    if (services_.close_settled) services_.close_settled();
    return;
  }
  if (method == "opener.openUrl") {
    if (!services_.open_url) return outcome("Opening URLs is not available");
    return outcome(services_.open_url(string_member(params, "url")));
  }
  if (method == "opener.revealItem") {
    if (!services_.reveal_item) return outcome("Revealing files is not available");
    return outcome(services_.reveal_item(string_member(params, "path")));
  }
  if (method == "http.open") {
    HttpHeaders headers;
    if (auto list = params.find("headers"); list != params.end() && list->is_array()) {
      for (const auto& pair : *list) {
        // Both elements are known to be strings from the header-list check. Pairs are added in the
        // page's order, repeated names included.
        headers.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
      }
    }
    return outcome(http_.open(string_member(params, "id"), string_member(params, "method", "GET"),
                              string_member(params, "url"), std::move(headers)));
  }
  if (method == "http.abort") {
    http_.abort(string_member(params, "id"));
    return reply(ok_null);
  }
  if (method == "updater.check") {
    // Without an updater the page gets null, which reads as no update, rather than an error.
    if (!services_.check_update) return reply(ok_null);
    return services_.check_update(reply);
  }
  if (method == "updater.downloadAndInstall") {
    if (!services_.install_update) return outcome("Updating is not available");
    return services_.install_update(string_member(params, "version"), string_member(params, "id"),
                                    reply);
  }
  // Reached only by a method that is in the table but has no branch above; names outside the table
  // were refused during parsing.
  reply(bridge_failure_reply("Unknown bridge method: " + method));
}

}  // namespace lumenary
