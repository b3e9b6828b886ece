/*
 * Wraps SQLite's C handles in objects that release them when they go out of scope. Opening a
 * Database creates and configures the connection, prepare() hands out statements on it, and a
 * Transaction brackets several of them into one unit. A statement is bound, stepped, and read
 * column by column while its last step() returned true; reset() starts another round. Statements
 * keep the raw connection pointer, so they must be destroyed before the Database they came from.
 */
#include "storage/database.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

namespace lumenary::server {

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    throw DatabaseError(std::string("prepare failed: ") + sqlite3_errmsg(db));
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::bind(int index, int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, double value) {
  sqlite3_bind_double(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view value) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during this call, so the caller's string may be
  // gone before step(). Parameter indexes start at 1, unlike column indexes, which start at 0.
  sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bind(int index, std::nullopt_t) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Statement& Statement::bind(int index, const std::optional<std::string>& value) {
  return value ? bind(index, std::string_view(*value)) : bind(index, std::nullopt);
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DatabaseError(std::string("step failed: ") + sqlite3_errmsg(db_));
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  // sqlite3_reset keeps the bound values. Clearing them too makes a parameter that is not bound
  // again NULL instead of a leftover from the previous round.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

// SQL NULL reads as 0 here; optionalInteger keeps the two apart.
int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

double Statement::real(int column) const { return sqlite3_column_double(stmt_, column); }

std::string Statement::text(int column) const {
  const unsigned char* value = sqlite3_column_text(stmt_, column);
  if (value == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(value),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::string> Statement::optionalText(int column) const {
  // The type is asked before the value is read, because reading a column as text can convert it
  // and make its reported type meaningless.
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return text(column);
}

std::optional<int64_t> Statement::optionalInteger(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  return integer(column);
}

Database::Database(const std::filesystem::path& file) {
  // Create the file owner-only before SQLite opens it: it holds conversations.
  // Only when it does not exist yet: closing a descriptor of a file this
  // process already has open through SQLite would drop that connection's
  // POSIX locks, and another process would then take itself for the last
  // reader and delete the write-ahead log under the live connection.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    throw DatabaseError("cannot create database file " + file.string());
  }
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    // SQLite may return a handle even when opening fails. The message is copied out before the
    // close that frees it, and the close happens here because the destructor does not run when a
    // constructor throws.
    std::string message = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DatabaseError("cannot open database: " + message);
  }
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // NORMAL in WAL mode: a committed event survives a crash of this process.
  exec("PRAGMA synchronous=NORMAL");
  exec("PRAGMA foreign_keys=ON");
}

Database::~Database() { sqlite3_close(db_); }

void Database::exec(std::string_view sql) {
  char* error = nullptr;
  // sqlite3_exec needs a zero-terminated string, which a string_view does not promise.
  std::string text(sql);
  if (sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    std::string message = error ? error : "unknown error";
    sqlite3_free(error);
    throw DatabaseError("exec failed: " + message);
  }
}

int64_t Database::changes() const { return sqlite3_changes(db_); }

// IMMEDIATE takes the write lock at the start, so a read followed by a write cannot fail halfway
// because another connection wrote in between. Transactions do not nest: a second BEGIN throws.
Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
  if (!done_) {
    try {
      // A destructor must not throw, and SQLite may already have rolled back by itself after an
      // error, which makes this ROLLBACK fail.
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

void Transaction::commit() {
  db_.exec("COMMIT");
  done_ = true;
}

}  // namespace lumenary::server
