/*
 * Holds the fixed list of connectors and the SQL for two tables: lasting connections, keyed by
 * user and connector, and short-lived authorisations, keyed by a hash. Secrets arrive here sealed
 * and leave sealed, and states arrive hashed, so sealing and hashing are the caller's work. An
 * authorisation is added, may be looked up repeatedly, and is then taken once; turning a taken one
 * into a connection is a separate connect() call.
 */
#include "connectors/connection_store.h"

namespace lumenary::server {

// Built on the first call and not changed afterwards, so references and pointers into it stay
// valid while the server runs.
const std::vector<ConnectorInfo>& connectorCatalog() {
  static const std::vector<ConnectorInfo> catalog = {
      {"linear", "Linear", "api_key", "Linear → Settings → Security & access → Personal API keys"},
      {"attio", "Attio", "oauth2", ""},
  };
  return catalog;
}

// Exact, case-sensitive match: "linear" is found, "Linear" gives null. The pointer refers into the
// catalog and must not be freed.
const ConnectorInfo* findConnector(const std::string& id) {
  for (const ConnectorInfo& connector : connectorCatalog()) {
    if (connector.id == id) return &connector;
  }
  return nullptr;
}

std::set<std::string> ConnectionStore::connectedIds(const std::string& user_id) {
  std::set<std::string> ids;
  Statement s = db_.prepare("SELECT connector_id FROM connections WHERE user_id = ?");
  s.bind(1, user_id);
  while (s.step()) ids.insert(s.text(0));
  return ids;
}

// A second connect for the same user and connector keeps one row and replaces both the secret and
// the time, so the earlier secret is gone.
void ConnectionStore::connect(const std::string& user_id, const std::string& connector_id,
                              const std::string& sealed_secret, int64_t now) {
  db_.prepare(
         "INSERT INTO connections (user_id, connector_id, sealed_secret, connected_at) "
         "VALUES (?, ?, ?, ?) ON CONFLICT (user_id, connector_id) DO UPDATE SET "
         "sealed_secret = excluded.sealed_secret, connected_at = excluded.connected_at")
      .bind(1, user_id)
      .bind(2, connector_id)
      .bind(3, sealed_secret)
      .bind(4, now)
      .run();
}

bool ConnectionStore::disconnect(const std::string& user_id, const std::string& connector_id) {
  db_.prepare("DELETE FROM connections WHERE user_id = ? AND connector_id = ?")
      .bind(1, user_id)
      .bind(2, connector_id)
      .run();
  // changes() reports on the latest write, so it has to be read before another statement modifies
  // the database.
  return db_.changes() > 0;
}

std::optional<std::string> ConnectionStore::sealedSecret(const std::string& user_id,
                                                         const std::string& connector_id) {
  Statement s =
      db_.prepare("SELECT sealed_secret FROM connections WHERE user_id = ? AND connector_id = ?");
  s.bind(1, user_id).bind(2, connector_id);
  if (!s.step()) return std::nullopt;
  return s.text(0);
}

// A plain insert: a repeated hash breaks the primary key instead of replacing the earlier entry.
// One user may have several states waiting for the same connector, since the hash alone is the
// key.
void ConnectionStore::addAuthorisation(const std::string& state_hash,
                                       const PendingAuthorisation& pending, int64_t expires_at) {
  db_.prepare(
         "INSERT INTO connector_authorisations (state_hash, user_id, connector_id, expires_at) "
         "VALUES (?, ?, ?, ?)")
      .bind(1, state_hash)
      .bind(2, pending.user_id)
      .bind(3, pending.connector_id)
      .bind(4, expires_at)
      .run();
}

// Expiry is strict. A state stored with expires_at 1,600,000 is found at 1,599,999 and no longer
// at 1,600,000, the moment from which the <= in takeAuthorisation() sweeps it away.
std::optional<PendingAuthorisation> ConnectionStore::authorisation(const std::string& state_hash,
                                                                   int64_t now) {
  Statement s = db_.prepare(
      "SELECT user_id, connector_id FROM connector_authorisations "
      "WHERE state_hash = ? AND expires_at > ?");
  s.bind(1, state_hash).bind(2, now);
  if (!s.step()) return std::nullopt;
  return PendingAuthorisation{s.text(0), s.text(1)};
}

std::optional<PendingAuthorisation> ConnectionStore::takeAuthorisation(
    const std::string& state_hash, int64_t now) {
  // The lookup must come before the delete, which removes the row it reads. An expired state
  // therefore yields nothing here and is still cleaned up below.
  auto pending = authorisation(state_hash, now);
  // Used or not, expired states go too.
  db_.prepare("DELETE FROM connector_authorisations WHERE state_hash = ? OR expires_at <= ?")
      .bind(1, state_hash)
      .bind(2, now)
      .run();
  return pending;
}

}  // namespace lumenary::server
