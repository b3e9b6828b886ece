// Deleting a user and everything the store holds for them, in one
// transaction. Ownership is found from the schema rather than from a fixed
// list, so tables added later are covered without touching this code:
// a row belongs to the user when its table has a `user_id` column holding
// the user's id, or when it references (by a foreign key) a row that belongs
// to the user. Single-threaded, on the store's connection.
#pragma once

#include <string>
#include <vector>

#include "storage/database.h"

namespace lumenary::server {

struct OwnedTable {
  std::string name;
  // SQL condition selecting the user's rows; "?1" is the user id.
  std::string condition;
  int depth = 0;  // 0 for users, 1 for tables with user_id, deeper for their children
};

// The tables that can hold the user's rows, children before parents.
std::vector<OwnedTable> ownedTables(Database& db);

// Removes the user and every row that belongs to them; all or nothing.
void deleteUserData(Database& db, const std::string& user_id);

}  // namespace lumenary::server
