#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace tavix::store {

using vt::core::Error;
template <class T>
using Result = vt::core::Result<T>;

// A prepared statement with bound parameters only; values never become SQL text.
class Statement {
 public:
  Statement(sqlite3* db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  const Error& prepare_error() const { return err_; }
  Statement& Bind(int i, int64_t v);
  Statement& Bind(int i, std::string_view v);
  Statement& BindBlob(int i, std::string_view v);
  Statement& BindNull(int i);

  // Steps once: true with a row, false when done; errors become Error.
  Result<bool> Step();
  // Runs to completion, ignoring rows.
  Error Run();
  void Reset();

  int64_t Int(int col) const;
  std::string Text(int col) const;
  std::string Blob(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  Error err_;
};

// One SQLite database file in WAL mode. Not thread-safe: callers serialise access.
class Database {
 public:
  static Result<std::unique_ptr<Database>> Open(const std::string& path);
  ~Database();

  Error Exec(std::string_view sql);
  sqlite3* raw() { return db_; }
  Error SqliteError(std::string_view what) const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  sqlite3* db_;
};

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed; a COMMIT that fails rolls back too.
class Transaction {
 public:
  explicit Transaction(Database* db);
  ~Transaction();
  const Error& begin_error() const { return err_; }
  Error Commit();

 private:
  Database* db_;
  bool open_ = false;
  Error err_;
};

}  // namespace tavix::store
