// The sqlite driver over libsqlite3. The data source name is a file name or a `file:` URI.

#include <sqlite3.h>

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/impl/sql/driver.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::sql {
namespace {

using vt::core::Error;
using vt::core::Result;

// How long SQLite keeps retrying a locked file before a call fails with a busy error.
constexpr int kBusyTimeoutMs = 5000;

// Reads the connection's last error, so it has to run before another SQLite call on db replaces
// it. With a null db, the text and code come from rc alone.
Error liteErr(sqlite3* db, int rc) {
  int ext = db ? sqlite3_extended_errcode(db) : rc;
  std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return SQLError(text, SQLErrorInfo{"", ext});
}

// The caller has already checked the count with argCount, so every placeholder gets a value here.
Error bindArgs(sqlite3* db, sqlite3_stmt* st, const std::vector<Value>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    Arg a = ArgOf(args[i]);
    // SQLite numbers its placeholders from 1: args[0] goes to index 1.
    int idx = static_cast<int>(i + 1);
    int rc = SQLITE_OK;
    switch (a.kind) {
      case Arg::Kind::kNull:
        rc = sqlite3_bind_null(st, idx);
        break;
      case Arg::Kind::kBool:
        // SQLite has no boolean storage class, so true is stored as 1 and false as 0, and both
        // read back as integers.
        rc = sqlite3_bind_int64(st, idx, a.b ? 1 : 0);
        break;
      case Arg::Kind::kInt:
        rc = sqlite3_bind_int64(st, idx, a.i);
        break;
      case Arg::Kind::kFloat:
        rc = sqlite3_bind_double(st, idx, a.f);
        break;
      case Arg::Kind::kText: {
        std::string_view t = a.Text();
        // SQLITE_TRANSIENT makes SQLite copy the text during the call. The copy is needed because
        // `a` is gone before the statement is stepped.
        rc = sqlite3_bind_text64(st, idx, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
        break;
      }
      case Arg::Kind::kBytes:
        rc = sqlite3_bind_blob64(st, idx, a.Text().data(), a.Text().size(), SQLITE_TRANSIENT);
        break;
    }
    if (rc != SQLITE_OK) return liteErr(db, rc);
  }
  return Error();
}

// None when what follows the first statement of a text holds no further one (only blanks,
// comments or semicolons).
Error onlyBlanksAfter(sqlite3* db, const char* tail, const char* end) {
  while (tail != nullptr && tail < end) {
    sqlite3_stmt* next = nullptr;
    const char* rest = nullptr;
    int rc = sqlite3_prepare_v2(db, tail, static_cast<int>(end - tail), &next, &rest);
    // A null statement with SQLITE_OK means that nothing but blanks or comments was parsed. Text
    // that does not parse also counts as a further statement, so trailing garbage fails the call
    // too.
    if (next != nullptr || rc != SQLITE_OK) {
      sqlite3_finalize(next);
      return Error("sqlite: the statement text holds more than one statement");
    }
    // Without progress the loop would prepare the same text forever.
    if (rest == tail) break;
    tail = rest;
  }
  return Error();
}

// Owns the prepared statement and borrows the connection. Nothing has run when it is built: the
// first Next takes the first step, so errors of execution appear there and not in Query.
class liteRows final : public Rows {
 public:
  liteRows(sqlite3* db, sqlite3_stmt* st) : db_(db), st_(st) {
    int n = sqlite3_column_count(st);
    // The names are copied, as SQLite's own pointers die with the statement.
    for (int i = 0; i < n; ++i) cols_.emplace_back(sqlite3_column_name(st, i));
  }
  ~liteRows() override { sqlite3_finalize(st_); }
  const std::vector<std::string>& Columns() const override { return cols_; }
  Result<bool> Next() override {
    int rc = sqlite3_step(st_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return liteErr(db_, rc);
  }
  bool Ready() override { return true; }
  // Valid only after a Next that returned true. The type is that of the stored value, not of the
  // column's declaration, so one column can give different kinds from row to row.
  Value Cell(size_t col) override {
    int i = static_cast<int>(col);
    switch (sqlite3_column_type(st_, i)) {
      case SQLITE_NULL:
        return Value::Null();
      case SQLITE_INTEGER:
        return Value::Int(sqlite3_column_int64(st_, i));
      case SQLITE_FLOAT:
        return Value::Float(sqlite3_column_double(st_, i));
      default: {
        // The pointer is fetched before the length, the order SQLite asks for. Text and blobs both
        // come back as String; an empty blob has a null pointer and becomes "".
        const void* p = sqlite3_column_blob(st_, i);
        int n = sqlite3_column_bytes(st_, i);
        return Value::String(p ? std::string_view(static_cast<const char*>(p), n) : "");
      }
    }
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_;
  std::vector<std::string> cols_;
};

class liteConn final : public Conn {
 public:
  explicit liteConn(sqlite3* db) : db_(db) {}
  // The v2 close waits for unfinalized statements, so a liteRows that outlives its connection can
  // still finalize its own.
  ~liteConn() override { sqlite3_close_v2(db_); }

  // A text that opened a transaction and failed in it leaves the connection inside it, holding
  // the file's write lock: rolled back here.
  Result<int64_t> Exec(const std::string& text, const std::vector<Value>& args) override {
    Result<int64_t> r = exec(text, args);
    // Autocommit is off while a transaction is open, including one begun by an earlier Exec: a
    // failure in any later Exec therefore undoes the whole transaction. The caller still gets the
    // first error, not the rollback's result.
    if (!r.ok() && sqlite3_get_autocommit(db_) == 0) {
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return r;
  }

  // Prepares, checks and binds, but does not step. Until liteRows takes over the statement, every
  // early return has to finalize it.
  Result<std::unique_ptr<Rows>> Query(const std::string& text,
                                      const std::vector<Value>& args) override {
    sqlite3_stmt* st = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, text.c_str(), static_cast<int>(text.size()), &st, &tail);
    if (rc != SQLITE_OK) {
      sqlite3_finalize(st);
      return liteErr(db_, rc);
    }
    if (st == nullptr) return Error("sqlite: empty statement");
    // Only the first statement would run: a further one must fail the call, not be dropped
    // while the call reports success.
    if (Error err = onlyBlanksAfter(db_, tail, text.data() + text.size())) {
      sqlite3_finalize(st);
      return err;
    }
    if (Error err = argCount(st, args.size())) {
      sqlite3_finalize(st);
      return err;
    }
    if (Error err = bindArgs(db_, st, args)) {
      sqlite3_finalize(st);
      return err;
    }
    return std::unique_ptr<Rows>(std::make_unique<liteRows>(db_, st));
  }

  Error Ping() override { return Error(); }
  // May be called from another thread while a step runs; that step then ends with an interrupt
  // error.
  void Cancel() override { sqlite3_interrupt(db_); }
  bool Healthy() const override { return true; }

 private:
  // Without arguments a text may hold several statements; with arguments it must be a single one,
  // since Query refuses more.
  Result<int64_t> exec(const std::string& text, const std::vector<Value>& args) {
    if (args.empty()) return execAll(text);
    VT_ASSIGN_OR_RETURN(std::unique_ptr<Rows> rows, Query(text, args));
    // Rows are read and discarded, because a statement that returns rows is complete only once it
    // has been stepped to its end.
    for (;;) {
      VT_ASSIGN_OR_RETURN(bool more, rows->Next());
      if (!more) break;
    }
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  // Every statement of a text without arguments, in order, up to the first failure.
  Result<int64_t> execAll(const std::string& text) {
    const char* at = text.c_str();
    const char* end = at + text.size();
    while (at < end) {
      sqlite3_stmt* st = nullptr;
      const char* tail = nullptr;
      // Prepared only after the statements before it have run, so a text may create a table and
      // then fill it.
      int rc = sqlite3_prepare_v2(db_, at, static_cast<int>(end - at), &st, &tail);
      if (rc != SQLITE_OK) {
        sqlite3_finalize(st);
        return liteErr(db_, rc);
      }
      if (st == nullptr) {
        // Blanks, a comment or a lone semicolon: on to what follows, if anything.
        if (tail == nullptr || tail <= at) break;
        at = tail;
        continue;
      }
      // A placeholder fails the call here, but the statements before it have already taken effect
      // unless a transaction is open.
      if (Error err = argCount(st, 0)) {
        sqlite3_finalize(st);
        return err;
      }
      while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      }
      // The error is built before the finalize, while the connection still describes the failed
      // step.
      Error err = rc == SQLITE_DONE ? Error() : liteErr(db_, rc);
      sqlite3_finalize(st);
      if (err) return err;
      at = tail;
    }
    // The count is that of the last completed INSERT, UPDATE or DELETE, not a sum: inserting 3
    // rows and then deleting 1 returns 1.
    return static_cast<int64_t>(sqlite3_changes64(db_));
  }

  // SQLite takes a placeholder left unbound as NULL: a count that differs fails instead.
  static Error argCount(sqlite3_stmt* st, size_t args) {
    // This is the highest placeholder index, not the number of uses: ?1 written twice wants one
    // argument.
    int want = sqlite3_bind_parameter_count(st);
    if (static_cast<size_t>(want) == args) return Error();
    return vt::core::Errorf("sql: expected %d arguments, got %d", want, args);
  }

  sqlite3* db_;
};

class liteDriver final : public Driver {
 public:
  Result<std::unique_ptr<Conn>> Connect(const std::string& dsn) const override {
    sqlite3* db = nullptr;
    // FULLMUTEX serializes use of the connection across threads, and URI makes SQLite accept
    // `file:` names.
    int flags =
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(dsn.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
      // A failed open usually still returns a handle, which holds the error text and has to be
      // closed after it is read.
      Error err = liteErr(db, rc);
      sqlite3_close_v2(db);
      return err;
    }
    sqlite3_busy_timeout(db, kBusyTimeoutMs);
    sqlite3_extended_result_codes(db, 1);
    return std::unique_ptr<Conn>(std::make_unique<liteConn>(db));
  }
};

}  // namespace

const Driver& SQLiteDriver() {
  // Built on first use and kept until the program ends, so the returned reference stays valid.
  static const liteDriver d;
  return d;
}

}  // namespace morva::impl::sql
