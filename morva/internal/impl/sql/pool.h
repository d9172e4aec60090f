#pragma once

// A pool of connections of one driver to one data source. Opening it makes no connection; each
// call takes an idle connection or opens one, within the pool's limits, and gives it back.
// Calls block and may come from several threads at once. A call whose context ends while it
// runs asks the driver to cancel the statement.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morva/internal/impl/sql/driver.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace morva::impl::sql {

class DB;

// Where a connection's cancel is asked for from any thread. A driver's cancel may dial the
// server and wait for it (a stalled server holds it), and the thread ending a context is often
// an event loop, so Post runs the cancel on the network pool. Detach, called before the
// connection is released, stops later cancels from touching it and waits for one under way.
class CancelSlot : public std::enable_shared_from_this<CancelSlot> {
 public:
  explicit CancelSlot(Conn* conn) : conn_(conn) {}
  void Post();
  void Detach();

 private:
  std::mutex mu_;
  Conn* conn_;
};

// The rows of a query; the connection goes back to the pool when they are destroyed.
class ResultSet {
 public:
  ResultSet(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn, std::unique_ptr<Rows> rows,
            vt::core::TimePoint born);
  ~ResultSet();
  const std::vector<std::string>& Columns() const { return rows_->Columns(); }
  // True for a further row; an error when reading fails (or ctx ends while it waits).
  vt::core::Result<bool> Next(const vt::core::Context& ctx);
  // The current row, one value per column, written over out.
  void Row(std::vector<Value>& out) { rows_->Row(out); }
  // The current row as an object keyed by column name, a later column of the same name winning;
  // built straight in the object's final form, with the keys sorted once per result, each
  // value made by the driver where the object holds it.
  Value RowObject();
  bool Ready() { return rows_->Ready(); }
  // Asks the driver to stop a read in progress; thread-safe, and never waits for the server.
  void Cancel() { cancel_->Post(); }

 private:
  std::shared_ptr<DB> db_;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Rows> rows_;
  std::shared_ptr<CancelSlot> cancel_;
  vt::core::TimePoint born_;
  // The column each key of a row object takes its value from, in key order.
  std::vector<std::pair<value::Bytes, size_t>> keys_;
  bool keyed_ = false;
};

class DB : public std::enable_shared_from_this<DB> {
 public:
  // Fails for a driver name no driver serves (LookupDriver).
  static vt::core::Result<std::shared_ptr<DB>> Open(const std::string& driver,
                                                    const std::string& dsn);
  ~DB();

  // Zero or less: no limit.
  void SetConnMaxIdleTime(vt::core::Duration d);
  void SetConnMaxLifetime(vt::core::Duration d);
  // Zero or less: no idle connection is kept. Lowered to the open limit when that is lower.
  void SetMaxIdleConns(int64_t n);
  // Zero or less: no limit.
  void SetMaxOpenConns(int64_t n);

  vt::core::Result<int64_t> Exec(const vt::core::Context& ctx, const std::string& text,
                                 const std::vector<Value>& args);
  vt::core::Result<std::unique_ptr<ResultSet>> Query(const vt::core::Context& ctx,
                                                     const std::string& text,
                                                     const std::vector<Value>& args);
  vt::core::Error Ping(const vt::core::Context& ctx);
  // Closes the idle connections; those in use close when they come back. Later calls fail
  // with "sql: database is closed".
  void Close();

  int OpenConnections() const;
  int IdleConnections() const;

 private:
  friend class ResultSet;
  DB(const Driver* d, std::string dsn) : driver_(d), dsn_(std::move(dsn)) {}

  struct idleConn {
    std::unique_ptr<Conn> conn;
    vt::core::TimePoint born;
    vt::core::TimePoint idleSince;
  };
  struct lease {
    std::unique_ptr<Conn> conn;
    vt::core::TimePoint born;
  };
  vt::core::Result<lease> acquire(const vt::core::Context& ctx);
  void release(std::unique_ptr<Conn> conn, vt::core::TimePoint born);
  int64_t maxIdleLocked() const;

  const Driver* driver_;
  const std::string dsn_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<idleConn> idle_;
  int open_ = 0;
  bool closed_ = false;
  vt::core::Duration maxIdleTime_{0};
  vt::core::Duration maxLifetime_{0};
  int64_t maxIdle_ = 2;
  int64_t maxOpen_ = 0;
};

// Runs fn with conn's statement cancelled when ctx ends first; once fn has returned, the cancel
// no longer reaches conn.
template <class F>
auto WithCancel(const vt::core::Context& ctx, Conn& conn, F fn) {
  auto slot = std::make_shared<CancelSlot>(&conn);
  vt::core::Registration reg = ctx.OnDone([slot] { slot->Post(); });
  auto out = fn();
  reg.Reset();
  slot->Detach();
  return out;
}

}  // namespace morva::impl::sql
