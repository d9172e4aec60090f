/*
 * Wraps the SQLite C API in owning types whose failures travel as values. A Statement keeps a
 * failed prepare and gives it out of the first Step or Run, so binds can be chained without a
 * check between them. Statements and Transactions borrow the connection that Database::Open
 * configured, and must be destroyed before the Database closes it. A Transaction that ends without
 * Commit is rolled back by its destructor.
 */
#include "tavix/store/sqlite.h"

#include "pkg/core/sprintf.h"

namespace tavix::store {

using vt::core::Errorf;

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
  // The length is passed along, so sql needs no terminating zero. The tail pointer is null: only
  // the first statement of the text is compiled.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) !=
      SQLITE_OK) {
    err_ = Errorf("prepare %s: %s", std::string(sql.substr(0, 60)), sqlite3_errmsg(db));
  }
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement& Statement::Bind(int i, int64_t v) {
  if (stmt_) sqlite3_bind_int64(stmt_, i, v);
  return *this;
}

Statement& Statement::Bind(int i, std::string_view v) {
  // SQLITE_TRANSIENT has SQLite copy the bytes, so a temporary may be bound.
  if (stmt_) sqlite3_bind_text(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindBlob(int i, std::string_view v) {
  if (stmt_) sqlite3_bind_blob(stmt_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::BindNull(int i) {
  if (stmt_) sqlite3_bind_null(stmt_, i);
  return *this;
}

Result<bool> Statement::Step() {
  if (err_) return err_;
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return Errorf("sqlite step: %s", sqlite3_errmsg(db_));
}

Error Statement::Run() {
  for (;;) {
    auto r = Step();
    if (!r.ok()) return r.error();
    if (!*r) return {};
  }
}

void Statement::Reset() {
  if (!stmt_) return;
  // sqlite3_reset keeps the bound values; clearing them makes a parameter that is not bound again
  // read as NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int64_t Statement::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::Text(int col) const {
  const auto* p = sqlite3_column_text(stmt_, col);
  // NULL and empty text both come back as an empty string; IsNull tells them apart. Taking the
  // length from SQLite keeps embedded zeros.
  return p == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(p),
                                    static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::Blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  return p == nullptr ? std::string()
                      : std::string(static_cast<const char*>(p),
                                    static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::unique_ptr<Database>> Database::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(
      path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = Errorf("open %s: %s", path, db ? sqlite3_errmsg(db) : "out of memory");
    // SQLite can hand back a handle even when opening fails. It must be closed, after its message
    // has been read.
    sqlite3_close(db);
    return e;
  }
  std::unique_ptr<Database> d(new Database(db));
  sqlite3_busy_timeout(db, 5000);
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if (Error e = d->Exec(pragma)) return e;
  }
  return d;
}

Database::~Database() { sqlite3_close(db_); }

Error Database::Exec(std::string_view sql) {
  char* msg = nullptr;
  std::string s(sql);
  if (sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    Error e = Errorf("sqlite: %s", msg ? msg : "unknown error");
    sqlite3_free(msg);
    return e;
  }
  return {};
}

Error Database::SqliteError(std::string_view what) const {
  return Errorf("%s: %s", std::string(what), sqlite3_errmsg(db_));
}

Transaction::Transaction(Database* db) : db_(db) {
  // IMMEDIATE takes the write lock now, so what the transaction reads cannot be changed by another
  // connection before it writes.
  err_ = db_->Exec("BEGIN IMMEDIATE");
  open_ = !err_;
}

Transaction::~Transaction() {
  if (open_) (void)db_->Exec("ROLLBACK");
}

Error Transaction::Commit() {
  if (!open_) return err_ ? err_ : Error("transaction is not open");
  Error e = db_->Exec("COMMIT");
  open_ = false;
  // A COMMIT that fails (a deferred constraint, a busy database) can leave the transaction open
  // on the connection; the next BEGIN would then fail and half a change could land later.
  if (e && !sqlite3_get_autocommit(db_->raw())) (void)db_->Exec("ROLLBACK");
  return e;
}

}  // namespace tavix::store
