/*
 * Deletes a user's rows by working out from the live SQLite schema which tables hold them, so no
 * table list has to be kept in step. ownedTables() starts at `users`, adds tables with a `user_id`
 * column, then follows foreign keys outward, building for each table a condition in which ?1 is
 * the user id. deleteUserData() runs these deepest first in one transaction, because a nested
 * condition finds its rows through parent rows that must still exist.
 */
#include "account/account_deletion.h"

#include <algorithm>
#include <map>
#include <set>

namespace lumenary::server {
namespace {

// Table and column names can't be bound as parameters, so they are quoted, with inner quotes
// doubled: a"b becomes "a""b".
std::string sqlIdentifier(const std::string& identifier) {
  std::string out = "\"";
  for (char c : identifier) {
    out += c;
    if (c == '"') out += '"';
  }
  return out + "\"";
}

struct ForeignKey {
  std::string parent;
  std::string from;
  std::string to;  // empty: the parent's primary key
};

struct TableShape {
  std::vector<std::string> columns;
  std::string primary_key;  // first primary-key column, or "rowid"
  std::vector<ForeignKey> keys;
};

// Ordinary and virtual tables; the internal tables of SQLite and of virtual
// tables ("shadow" tables) are maintained by their owners.
std::vector<std::string> tableNames(Database& db) {
  std::vector<std::string> names;
  Statement s = db.prepare("SELECT name, type FROM pragma_table_list WHERE schema = 'main'");
  while (s.step()) {
    const std::string name = s.text(0);
    const std::string type = s.text(1);
    if ((type == "table" || type == "virtual") && name.rfind("sqlite_", 0) != 0) {
      names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

TableShape shapeOf(Database& db, const std::string& table) {
  TableShape shape;
  {
    Statement s = db.prepare("SELECT name, pk FROM pragma_table_info(?) ORDER BY cid");
    s.bind(1, table);
    int64_t best_pk = 0;
    while (s.step()) {
      shape.columns.push_back(s.text(0));
      const int64_t pk = s.integer(1);
      // `pk` is a column's 1-based place in the primary key, 0 outside it. The lowest wins,
      // whatever the column order.
      if (pk > 0 && (best_pk == 0 || pk < best_pk)) {
        best_pk = pk;
        shape.primary_key = s.text(0);
      }
    }
    if (shape.primary_key.empty()) shape.primary_key = "rowid";
  }
  Statement s = db.prepare("SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list(?)");
  s.bind(1, table);
  while (s.step()) shape.keys.push_back({s.text(0), s.text(1), s.optionalText(2).value_or("")});
  return shape;
}

}  // namespace

std::vector<OwnedTable> ownedTables(Database& db) {
  std::map<std::string, TableShape> shapes;
  for (const std::string& name : tableNames(db)) shapes[name] = shapeOf(db, name);

  std::map<std::string, OwnedTable> owned;
  owned["users"] = {"users", "\"id\" = ?1", 0};
  for (const auto& [name, shape] : shapes) {
    if (name == "users") continue;
    if (std::find(shape.columns.begin(), shape.columns.end(), "user_id") != shape.columns.end()) {
      owned[name] = {name, "\"user_id\" = ?1", 1};
    }
  }
  // Children of owned rows, level by level, until no table is added (the
  // schema has finitely many tables, so this ends).
  for (int depth = 2;; ++depth) {
    // Collected apart from `owned`, so a table found in this pass serves as a parent only in the
    // next one and `depth` matches its distance.
    std::map<std::string, OwnedTable> found;
    for (const auto& [name, shape] : shapes) {
      // A table keeps its first condition and depth, so foreign keys that form a cycle can't add
      // it again.
      if (owned.count(name)) continue;
      std::vector<std::string> conditions;
      for (const ForeignKey& key : shape.keys) {
        auto parent = owned.find(key.parent);
        if (parent == owned.end()) continue;
        std::string to = key.to;
        if (to.empty()) to = shapes.count(key.parent) ? shapes.at(key.parent).primary_key : "rowid";
        // For example, "thread_id" IN (SELECT "id" FROM "threads" WHERE "user_id" = ?1). Deeper
        // levels nest this text and reuse ?1, so one bind fills every place.
        conditions.push_back(sqlIdentifier(key.from) + " IN (SELECT " + sqlIdentifier(to) +
                             " FROM " + sqlIdentifier(key.parent) + " WHERE " +
                             parent->second.condition + ")");
      }
      if (conditions.empty()) continue;
      std::string condition;
      for (const std::string& part : conditions) {
        // A row is owned when at least one of its parents is, even if another parent belongs to
        // someone else.
        condition += (condition.empty() ? "" : " OR ") + ("(" + part + ")");
      }
      found[name] = {name, condition, depth};
    }
    if (found.empty()) break;
    owned.insert(found.begin(), found.end());
  }

  std::vector<OwnedTable> out;
  for (auto& [name, table] : owned) {
    // `users` was entered without looking at the schema, so it is dropped here when no such table
    // exists.
    if (name == "users" && !shapes.count("users")) continue;
    out.push_back(table);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const OwnedTable& a, const OwnedTable& b) { return a.depth > b.depth; });
  return out;
}

void deleteUserData(Database& db, const std::string& user_id) {
  Transaction tx(db);
  // Rows of two owned tables may reference each other without a cascade:
  // check the references once, when everything is gone.
  db.exec("PRAGMA defer_foreign_keys = ON");
  for (const OwnedTable& table : ownedTables(db)) {
    db.prepare("DELETE FROM " + sqlIdentifier(table.name) + " WHERE " + table.condition)
        .bind(1, user_id)
        .run();
  }
  // References still broken at this point make the commit fail.
  tx.commit();
}

}  // namespace lumenary::server
