// The connectors this server offers and the user's connections to them.
// A connection keeps its secret (the pasted API key, or the grant of a browser
// authorisation) sealed by the secret box; nothing is stored in the clear.
// A browser authorisation waits as a one-time state, stored as a hash, bound
// to the user who started it and valid for ten minutes.
// Single-threaded: used on the server's I/O thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "storage/database.h"

namespace lumenary::server {

struct ConnectorInfo {
  std::string id;
  std::string name;
  std::string auth_type;     // "api_key" or "oauth2"
  std::string api_key_help;  // empty when none
};

// The built-in catalog, in the order the interface shows it.
const std::vector<ConnectorInfo>& connectorCatalog();
const ConnectorInfo* findConnector(const std::string& id);

struct PendingAuthorisation {
  std::string user_id;
  std::string connector_id;
};

constexpr int64_t kAuthorisationLifetimeMs = 10 * 60 * 1000;

class ConnectionStore {
 public:
  explicit ConnectionStore(Database& db) : db_(db) {}

  std::set<std::string> connectedIds(const std::string& user_id);
  // Creates or replaces the user's connection with this sealed secret.
  void connect(const std::string& user_id, const std::string& connector_id,
               const std::string& sealed_secret, int64_t now);
  // Removes the connection and its secret; true when there was one.
  bool disconnect(const std::string& user_id, const std::string& connector_id);
  std::optional<std::string> sealedSecret(const std::string& user_id,
                                          const std::string& connector_id);

  void addAuthorisation(const std::string& state_hash, const PendingAuthorisation& pending,
                        int64_t expires_at);
  // The pending authorisation while it is unexpired, without using it up.
  std::optional<PendingAuthorisation> authorisation(const std::string& state_hash, int64_t now);
  // Removes and returns it, once; nothing when unknown, used or expired.
  std::optional<PendingAuthorisation> takeAuthorisation(const std::string& state_hash, int64_t now);

 private:
  Database& db_;
};

}  // namespace lumenary::server
