// The user's provider keys, sealed with the data directory's secret box
// before they reach the database, and the user's active model source
// ("local" or a provider). Keys are opened only to make a provider call and
// are never logged or returned. Same thread rules as the store's database.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/secret_box.h"
#include "storage/database.h"

namespace lumenary::server {

struct StoredKeyInfo {
  std::string provider;
  int64_t updated_at = 0;
};

class ModelKeyStore {
 public:
  ModelKeyStore(Database& db, const SecretBox& box) : db_(db), box_(box) {}

  std::vector<StoredKeyInfo> storedKeys(const std::string& user_id);
  void save(const std::string& user_id, const std::string& provider, const std::string& key,
            int64_t now);
  bool remove(const std::string& user_id, const std::string& provider);
  // The key in the clear; nothing when none is stored. Throws when a stored
  // key does not open (another key file), so a call never goes out with garbage.
  std::optional<std::string> key(const std::string& user_id, const std::string& provider);

  std::string activeSource(const std::string& user_id);  // "local" when never chosen
  void setActiveSource(const std::string& user_id, const std::string& source);

  // Throws std::runtime_error naming the problem when any stored key does not
  // open with this secret box: the key file is not the one they were sealed with.
  void verifyAll();

 private:
  Database& db_;
  const SecretBox& box_;
};

}  // namespace lumenary::server
