/*
 * Carries out the device, preference and account operations for a signed-in user.
 * registerAccountRoutes binds each path to a method of AccountRoutes, which checks the JSON body,
 * calls DeviceStore or Store, and turns the result into a response. The interface's device
 * operations answer with the whole list through devicesAnswer, while the agent's two answer with a
 * single device. When a machine identity is present, it replaces whatever the agent reports, so
 * both sides work on the same device row.
 */
#include "account/account_routes.h"

#include <nlohmann/json.hpp>

#include "account/account_deletion.h"
#include "http/json_response.h"

namespace lumenary::server {
using nlohmann::json;
namespace {

// Also bounds the model text in registerAgentDevice. Sizes are compared in bytes, so 480 ASCII
// characters fit as well.
constexpr size_t kMaxDeviceNameBytes = 480;  // 120 characters of up to four bytes
constexpr size_t kMaxInstallIdBytes = 200;
constexpr size_t kMaxPlatformBytes = 64;

Response failure(int status, const std::string& message, const std::string& code) {
  return jsonResponse(status, json{{"error", message}, {"code", code}});
}

// A missing and an empty text both become null, so clients need to test for one case.
json optionalText(const std::optional<std::string>& text) {
  return text && !text->empty() ? json(*text) : json();
}

// Leaves out user_id and created_at. A device with no recorded last_seen_at gets null there.
json deviceJson(const DeviceRecord& d) {
  return json{{"id", d.id},
              {"name", d.name},
              {"custom_name", d.custom_name},
              {"install_id", d.install_id},
              {"is_primary", d.is_primary},
              {"model", optionalText(d.model)},
              {"platform", optionalText(d.platform)},
              {"last_seen_at", d.last_seen_at ? json(formatTimestamp(*d.last_seen_at)) : json()}};
}

// The body's deviceId, when the body is a JSON object carrying a non-empty string there.
std::optional<json> deviceRequest(const Request& request) {
  // An empty body is read as {}, and the final false makes bad JSON a discarded value instead of
  // an exception. Both end in nullopt here, so callers give one answer for a missing body, bad
  // JSON and a missing id.
  json body = json::parse(request.body.empty() ? std::string("{}") : request.body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) return std::nullopt;
  auto id = body.find("deviceId");
  if (id == body.end() || !id->is_string() || id->get<std::string>().empty()) return std::nullopt;
  // The whole body is returned, not just the id, because renameDevice also reads name from it.
  return body;
}

// A string member of at most `limit` bytes; `required` ones must not be empty.
// Why it cannot be taken, or empty when `out` holds it.
std::string textMember(const json& body, const char* name, size_t limit, bool required,
                       std::optional<std::string>& out) {
  // A null member is treated like a missing one.
  auto it = body.find(name);
  if (it == body.end() || it->is_null()) {
    return required ? std::string(name) + " is required" : std::string();
  }
  // The type is checked first because get<std::string>() throws on a JSON value of another type.
  if (!it->is_string()) return std::string(name) + " must be a string";
  std::string text = it->get<std::string>();
  if (required && text.empty()) return std::string(name) + " is required";
  if (text.size() > limit) return std::string(name) + " is too long";
  // An optional member sent as "" leaves `out` unset and is no problem, so an empty model is
  // handled like no model.
  if (!text.empty()) out = std::move(text);
  return {};
}

}  // namespace

AccountRoutes::AccountRoutes(Store& store, RunHost& runs, std::optional<MachineIdentity> machine,
                             Clock clock)
    : store_(store),
      runs_(runs),
      device_store_(store.database()),
      machine_(std::move(machine)),
      clock_(std::move(clock)) {}

Response AccountRoutes::devicesAnswer(const User& user) {
  json devices = json::array();
  // The list is read afresh after each change, so the answer shows the stored state, including a
  // primary flag that moved from another device.
  for (const DeviceRecord& device : device_store_.devices(user.id)) {
    devices.push_back(deviceJson(device));
  }
  return jsonResponse(200,
                      json{{"devices", devices},
                           {"thisInstallId", machine_ ? machine_->install_id : std::string()}});
}

Response AccountRoutes::devices(const User& user) {
  // The machine serving this request is alive and belongs to the user.
  if (machine_) {
    // Reading the list also writes: this machine is added or refreshed before devicesAnswer runs,
    // so it appears even on the very first request and its last_seen_at is current.
    device_store_.registerDevice(
        user.id,
        DeviceReport{machine_->install_id, machine_->name, machine_->platform, machine_->model},
        clock_());
  }
  return devicesAnswer(user);
}

Response AccountRoutes::renameDevice(const User& user, const Request& request) {
  auto body = deviceRequest(request);
  if (!body) return failure(400, "deviceId is required", "INVALID_REQUEST");
  auto name = body->find("name");
  // An empty name is accepted because it clears the custom name; only a missing or non-string one
  // is refused.
  if (name == body->end() || !name->is_string()) {
    return failure(400, "name must be a string", "INVALID_REQUEST");
  }
  if (name->get<std::string>().size() > kMaxDeviceNameBytes) {
    return failure(400, "The device name is too long", "INVALID_REQUEST");
  }
  // deviceRequest has already established that deviceId is a string, so the implicit conversion
  // from JSON does not throw.
  if (!device_store_.rename(user.id, (*body)["deviceId"], name->get<std::string>())) {
    return failure(404, "Device not found", "DEVICE_NOT_FOUND");
  }
  return devicesAnswer(user);
}

Response AccountRoutes::makePrimary(const User& user, const Request& request) {
  auto body = deviceRequest(request);
  if (!body) return failure(400, "deviceId is required", "INVALID_REQUEST");
  // A false result means that nothing was changed, so the 404 leaves the earlier primary device in
  // place.
  if (!device_store_.makePrimary(user.id, (*body)["deviceId"])) {
    return failure(404, "Device not found", "DEVICE_NOT_FOUND");
  }
  return devicesAnswer(user);
}

// Only this machine's user reaches the local API (loopback, same account), so
// the agent talking to it runs on this machine: it stands for this machine's
// device rather than adding a second row for the same computer.
DeviceReport AccountRoutes::agentMachine(const DeviceReport& reported) const {
  if (!machine_) return reported;
  return DeviceReport{machine_->install_id, machine_->name, machine_->platform, machine_->model};
}

Response AccountRoutes::registerAgentDevice(const User& user, const Request& request) {
  json body = json::parse(request.body.empty() ? std::string("{}") : request.body, nullptr, false);
  // A body that fails to parse is a discarded value, which is not an object either, so this one
  // test covers both.
  if (!body.is_object()) return failure(400, "Request body is not a JSON object", "INVALID_JSON");
  std::optional<std::string> install_id, name, platform, model;
  // All four members are checked before the loop starts, and the loop reports the first problem in
  // this order: with install_id and name both missing, the answer is "install_id is required".
  for (const std::string& problem :
       {textMember(body, "install_id", kMaxInstallIdBytes, true, install_id),
        textMember(body, "name", kMaxDeviceNameBytes, true, name),
        textMember(body, "platform", kMaxPlatformBytes, true, platform),
        textMember(body, "model", kMaxDeviceNameBytes, false, model)}) {
    if (!problem.empty()) return failure(400, problem, "INVALID_REQUEST");
  }
  // The three dereferences rely on the loop above: a required member without a problem has been
  // stored in its optional. Only model may still be unset.
  DeviceRecord device = device_store_.registerDevice(
      user.id, agentMachine(DeviceReport{*install_id, *name, *platform, model}), clock_());
  return jsonResponse(200, json{{"device", deviceJson(device)}});
}

Response AccountRoutes::agentHeartbeat(const User& user, const Request& request) {
  json body = json::parse(request.body.empty() ? std::string("{}") : request.body, nullptr, false);
  if (!body.is_object()) return failure(400, "Request body is not a JSON object", "INVALID_JSON");
  std::optional<std::string> install_id;
  if (std::string problem = textMember(body, "install_id", kMaxInstallIdBytes, true, install_id);
      !problem.empty()) {
    return failure(400, problem, "INVALID_REQUEST");
  }
  if (machine_) {
    // The blank name and platform are not stored: with machine_ set, agentMachine swaps the whole
    // report for this machine's own. This path registers when needed, so it does not ask the agent
    // to register first.
    DeviceRecord device = device_store_.registerDevice(
        user.id, agentMachine(DeviceReport{*install_id, {}, {}, {}}), clock_());
    return jsonResponse(200, json{{"device", deviceJson(device)}});
  }
  // An unknown machine registers first: the agent does so when told this.
  if (!device_store_.heartbeat(user.id, *install_id, clock_())) {
    return failure(404, "This machine is not registered: register it first", "DEVICE_NOT_FOUND");
  }
  // heartbeat gives back just a bool, so the refreshed record is looked up in the user's list by
  // install id.
  for (const DeviceRecord& device : device_store_.devices(user.id)) {
    if (device.install_id == *install_id)
      return jsonResponse(200, json{{"device", deviceJson(device)}});
  }
  return failure(404, "This machine is not registered: register it first", "DEVICE_NOT_FOUND");
}

Response AccountRoutes::deleteAccount(const User& user) {
  // Nothing may write into the account while, or after, it is removed.
  for (const RunRecord& run : store_.liveRuns()) {
    // Other users' live runs are left alone. Cancelling has to come before deleteUserData, which
    // removes the rows those runs belong to.
    if (run.user_id == user.id) runs_.cancelRun(run.id);
  }
  deleteUserData(store_.database(), user.id);
  return jsonResponse(200, json{{"deleted", true}});
}

Response AccountRoutes::preferences(const User& user) {
  // Stored text that is not a JSON object is answered as {} instead of an error.
  auto stored = parseJsonObject(store_.preferences(user.id));
  return jsonResponse(200, json{{"preferences", stored.value_or(json::object())}});
}

// Merges the changed values into the stored object; a null value removes a key.
Response AccountRoutes::updatePreferences(const User& user, const Request& request) {
  auto body = parseJsonObject(request.body);
  if (!body) return errorResponse(400, "Request body is not a JSON object", "INVALID_JSON");
  const json changes = body->value("preferences", json());
  if (!changes.is_object()) {
    return errorResponse(400, "preferences must be an object", "INVALID_REQUEST");
  }
  // The merge is shallow. With {"a":1,"b":2} stored, the changes {"a":null,"c":3} give
  // {"b":2,"c":3}; a nested object is replaced as a whole.
  json merged = parseJsonObject(store_.preferences(user.id)).value_or(json::object());
  for (const auto& [name, value] : changes.items()) {
    if (value.is_null()) {
      merged.erase(name);
    } else {
      merged[name] = value;
    }
  }
  // The limit of 65536 bytes applies to the merged result, not to the request, and is tested
  // before the write, so a 413 keeps the stored preferences as they were.
  const std::string text = merged.dump();
  if (text.size() > 64 * 1024)
    return errorResponse(413, "Preferences are too large", "INVALID_REQUEST");
  store_.setPreferences(user.id, text);
  return jsonResponse(200, json{{"preferences", merged}});
}

// The handlers capture account and anonymous by reference, so both must outlive the table.
void registerAccountRoutes(RouteTable<User>& table, AccountRoutes& account,
                           AnonymousThreads& anonymous) {
  table.route("GET", "/preferences",
              [&account](const User& user, auto&, auto&) { return account.preferences(user); });
  table.route("PATCH", "/preferences", [&account](const User& user, auto& request, auto&) {
    return account.updatePreferences(user, request);
  });
  table.route("GET", "/devices",
              [&account](const User& user, auto&, auto&) { return account.devices(user); });
  table.route("PUT", "/devices/rename", [&account](const User& user, auto& request, auto&) {
    return account.renameDevice(user, request);
  });
  table.route("PUT", "/devices/primary", [&account](const User& user, auto& request, auto&) {
    return account.makePrimary(user, request);
  });
  table.route("POST", "/devices/register", [&account](const User& user, auto& request, auto&) {
    return account.registerAgentDevice(user, request);
  });
  table.route("POST", "/devices/heartbeat", [&account](const User& user, auto& request, auto&) {
    return account.agentHeartbeat(user, request);
  });
  // Anonymous conversations live in memory only: they are forgotten here,
  // the stored account by the account's own deletion.
  table.route("DELETE", "/account", [&account, &anonymous](const User& user, auto&, auto&) {
    anonymous.forgetUser(user.id);
    return account.deleteAccount(user);
  });
}

}  // namespace lumenary::server
