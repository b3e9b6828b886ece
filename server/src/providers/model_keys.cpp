/*
 * Keeps each user's provider keys, sealed, along with the chosen model source. save() seals a key
 * before it reaches the database, and key() opens it again on request, so the plain text is not
 * stored. verifyAll() tries every stored key and throws if the box in use cannot open one of them.
 */
#include "providers/model_keys.h"

#include <stdexcept>

namespace lumenary::server {

std::vector<StoredKeyInfo> ModelKeyStore::storedKeys(const std::string& user_id) {
  Statement s = db_.prepare(
      "SELECT provider, updated_at FROM model_keys WHERE user_id = ? ORDER BY provider");
  s.bind(1, user_id);
  std::vector<StoredKeyInfo> keys;
  while (s.step()) keys.push_back(StoredKeyInfo{s.text(0), s.integer(1)});
  return keys;
}

void ModelKeyStore::save(const std::string& user_id, const std::string& provider,
                         const std::string& key, int64_t now) {
  // The table holds one key per user and provider, so saving again replaces the old key and its
  // time. `excluded` is the row that failed to insert.
  db_.prepare(
         "INSERT INTO model_keys (user_id, provider, sealed_key, updated_at) VALUES (?, ?, ?, ?) "
         "ON CONFLICT(user_id, provider) DO UPDATE SET sealed_key = excluded.sealed_key, "
         "updated_at = excluded.updated_at")
      .bind(1, user_id)
      .bind(2, provider)
      .bind(3, box_.seal(key))
      .bind(4, now)
      .run();
}

bool ModelKeyStore::remove(const std::string& user_id, const std::string& provider) {
  db_.prepare("DELETE FROM model_keys WHERE user_id = ? AND provider = ?")
      .bind(1, user_id)
      .bind(2, provider)
      .run();
  // False when there was no such key to delete.
  return db_.changes() > 0;
}

std::optional<std::string> ModelKeyStore::key(const std::string& user_id,
                                              const std::string& provider) {
  Statement s = db_.prepare("SELECT sealed_key FROM model_keys WHERE user_id = ? AND provider = ?");
  s.bind(1, user_id).bind(2, provider);
  if (!s.step()) return std::nullopt;
  auto opened = box_.open(s.text(0));
  // A missing key returns nothing, but one that is present and does not open is an error, so
  // callers cannot mistake it for "no key". The message names the provider, not the key.
  if (!opened) throw std::runtime_error("a stored " + provider + " key does not open");
  return opened;
}

std::string ModelKeyStore::activeSource(const std::string& user_id) {
  Statement s = db_.prepare("SELECT active_source FROM model_sources WHERE user_id = ?");
  s.bind(1, user_id);
  // A user who has never chosen a source has no row and gets "local".
  return s.step() ? s.text(0) : std::string("local");
}

void ModelKeyStore::setActiveSource(const std::string& user_id, const std::string& source) {
  db_.prepare(
         "INSERT INTO model_sources (user_id, active_source) VALUES (?, ?) ON CONFLICT(user_id) "
         "DO UPDATE SET active_source = excluded.active_source")
      .bind(1, user_id)
      .bind(2, source)
      .run();
}

void ModelKeyStore::verifyAll() {
  Statement s = db_.prepare("SELECT provider, sealed_key FROM model_keys");
  int64_t broken = 0;
  // Goes through all rows before throwing, so the message carries the full count. An empty table
  // passes.
  while (s.step()) {
    if (!box_.open(s.text(1))) ++broken;
  }
  if (broken > 0) {
    throw std::runtime_error(
        std::to_string(broken) +
        " stored model key(s) do not open with the secret key file of this data directory: it "
        "is not the file they were sealed with. Restore the original secret.key, or remove the "
        "stored keys and add them again");
  }
}

}  // namespace lumenary::server
