// The account operations of the local API: the user's devices (this machine
// is registered as one of them) and the deletion of the whole account, and the interface's
// preferences. Single-threaded: called on the server's I/O thread.
#pragma once

#include <optional>

#include "account/devices.h"
#include "account/machine_identity.h"
#include "base/clock.h"
#include "conversations/anonymous_threads.h"
#include "http/http_types.h"
#include "http/router.h"
#include "runs/run_host.h"
#include "storage/store.h"

namespace lumenary::server {

class AccountRoutes {
 public:
  AccountRoutes(Store& store, RunHost& runs, std::optional<MachineIdentity> machine, Clock clock);

  // GET /devices: {devices, thisInstallId}.
  Response devices(const User& user);
  // PUT /devices/rename {deviceId, name} and PUT /devices/primary {deviceId}: {devices}.
  Response renameDevice(const User& user, const Request& request);
  Response makePrimary(const User& user, const Request& request);
  // The ingest agent's POST /devices/register {install_id, name, platform,
  // model?} and POST /devices/heartbeat {install_id}: {device}, bound to the
  // user the agent's token belongs to. With a machine identity the agent's
  // machine is this one, and its device is this machine's.
  Response registerAgentDevice(const User& user, const Request& request);
  Response agentHeartbeat(const User& user, const Request& request);
  // DELETE /account: stops the user's live runs, then removes every row the
  // store holds for the user. Their tokens stop working with their rows.
  Response deleteAccount(const User& user);
  // GET /preferences: the interface's stored preferences ({} when none).
  Response preferences(const User& user);
  // PATCH /preferences {preferences}: merges the changed values; a null removes one.
  Response updatePreferences(const User& user, const Request& request);

 private:
  Response devicesAnswer(const User& user);
  DeviceReport agentMachine(const DeviceReport& reported) const;

  Store& store_;
  RunHost& runs_;
  DeviceStore device_store_;
  std::optional<MachineIdentity> machine_;
  Clock clock_;
};

// The preferences, devices and account operations.
void registerAccountRoutes(RouteTable<User>& table, AccountRoutes& account,
                           AnonymousThreads& anonymous);

}  // namespace lumenary::server
