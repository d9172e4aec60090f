/*
 * Keeps driver connections for reuse under limits on their number and age, with the counts, limits
 * and idle list guarded by mu_. Exec, Query and Ping get a lease from acquire, make the driver
 * call under WithCancel and hand the lease to release; a Query that succeeds hands it to a
 * ResultSet instead, whose destructor releases it. open_ counts idle connections, leased ones and
 * ones still being dialled, so a path that drops a connection must lower it too.
 */
#include "morva/internal/impl/sql/pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::sql {

using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::TimePoint;

namespace {

TimePoint now() { return std::chrono::steady_clock::now(); }

const Error& errClosed() {
  static const Error e("sql: database is closed");
  return e;
}

}  // namespace

void CancelSlot::Post() {
  boost::asio::post(vt::core::Executor::Default().network_pool(), [self = shared_from_this()] {
    std::lock_guard<std::mutex> l(self->mu_);
    // The lock is held through Cancel, which is what makes Detach wait; a task that runs after
    // Detach finds a null conn_ and does nothing.
    if (self->conn_ != nullptr) self->conn_->Cancel();
  });
}

void CancelSlot::Detach() {
  std::lock_guard<std::mutex> l(mu_);
  conn_ = nullptr;
}

ResultSet::ResultSet(std::shared_ptr<DB> db, std::unique_ptr<Conn> conn, std::unique_ptr<Rows> rows,
                     TimePoint born)
    : db_(std::move(db)),
      conn_(std::move(conn)),
      rows_(std::move(rows)),
      cancel_(std::make_shared<CancelSlot>(conn_.get())),
      born_(born) {}

ResultSet::~ResultSet() {
  // The order matters: the slot is detached and the rows destroyed while this object still owns
  // the connection, since a driver's rows may use it to the end (pqRows drains it) and after
  // release another caller may hold it.
  cancel_->Detach();
  rows_.reset();
  db_->release(std::move(conn_), born_);
}

Result<bool> ResultSet::Next(const Context& ctx) {
  if (ctx.IsDone()) return ctx.Err();
  return WithCancel(ctx, *conn_, [&] { return rows_->Next(); });
}

Value ResultSet::RowObject() {
  if (!keyed_) {
    const std::vector<std::string>& cols = rows_->Columns();
    std::vector<size_t> order(cols.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    // Stable: of the columns sharing a name, the last stays last and wins.
    std::stable_sort(order.begin(), order.end(),
                     [&cols](size_t a, size_t b) { return cols[a] < cols[b]; });
    for (size_t i = 0; i < order.size(); ++i) {
      // Columns id, name, id sort to indexes 0, 2, 1: index 0 is skipped because 2 has the same
      // name, leaving id from column 2 and name from column 1.
      if (i + 1 < order.size() && cols[order[i]] == cols[order[i + 1]]) continue;
      keys_.emplace_back(value::Bytes(cols[order[i]]), order[i]);
    }
    keyed_ = true;
  }
  Value obj = Value::ListedObject(keys_.size());
  for (const auto& [key, col] : keys_) {
    value::Bytes k = key;
    obj.AddListed(std::move(k), rows_->Cell(col));
  }
  return obj;
}

Result<std::shared_ptr<DB>> DB::Open(const std::string& driver, const std::string& dsn) {
  VT_ASSIGN_OR_RETURN(const Driver* d, LookupDriver(driver));
  return std::shared_ptr<DB>(new DB(d, dsn));
}

DB::~DB() { Close(); }

void DB::SetConnMaxIdleTime(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  maxIdleTime_ = d;
}
void DB::SetConnMaxLifetime(Duration d) {
  std::lock_guard<std::mutex> l(mu_);
  maxLifetime_ = d;
}
void DB::SetMaxIdleConns(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  maxIdle_ = n;
  while (static_cast<int64_t>(idle_.size()) > std::max<int64_t>(maxIdleLocked(), 0)) {
    idle_.pop_front();
    --open_;
  }
  cv_.notify_all();
}
void DB::SetMaxOpenConns(int64_t n) {
  std::lock_guard<std::mutex> l(mu_);
  maxOpen_ = n;
  while (static_cast<int64_t>(idle_.size()) > std::max<int64_t>(maxIdleLocked(), 0)) {
    idle_.pop_front();
    --open_;
  }
  cv_.notify_all();
}

int64_t DB::maxIdleLocked() const {
  if (maxIdle_ <= 0) return 0;
  // With 5 idle allowed and 3 open at most, 3 are kept; an open limit of zero or less lowers
  // nothing.
  if (maxOpen_ > 0 && maxIdle_ > maxOpen_) return maxOpen_;
  return maxIdle_;
}

Result<DB::lease> DB::acquire(const Context& ctx) {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    if (closed_) return errClosed();
    // Checked on each turn of the loop, because the end of a context does not signal cv_; the
    // short wait below bounds how long it goes unnoticed.
    if (ctx.IsDone()) return ctx.Err();
    TimePoint t = now();
    while (!idle_.empty()) {
      idleConn c = std::move(idle_.back());
      idle_.pop_back();
      bool old = maxLifetime_.count() > 0 && t - c.born > maxLifetime_;
      bool stale = maxIdleTime_.count() > 0 && t - c.idleSince > maxIdleTime_;
      if (old || stale) {
        --open_;
        // Closing may take time in the driver, so it is done unlocked; idle_ may change meanwhile,
        // and the loop looks at it afresh.
        l.unlock();
        c.conn.reset();
        l.lock();
        continue;
      }
      return lease{std::move(c.conn), c.born};
    }
    if (maxOpen_ <= 0 || open_ < maxOpen_) {
      // Counted before the unlock, so that callers dialling at the same time can't pass the limit
      // together; a failed dial gives the place back and wakes the waiters.
      ++open_;
      l.unlock();
      Result<std::unique_ptr<Conn>> c = driver_->Connect(dsn_);
      if (!c.ok()) {
        l.lock();
        --open_;
        cv_.notify_all();
        return c.error();
      }
      return lease{std::move(*c), now()};
    }
    // At the open limit: wait for a connection to come back, or for the caller's end.
    cv_.wait_for(l, std::chrono::milliseconds(20));
  }
}

void DB::release(std::unique_ptr<Conn> conn, TimePoint born) {
  std::unique_lock<std::mutex> l(mu_);
  bool keep = !closed_ && conn->Healthy() && static_cast<int64_t>(idle_.size()) < maxIdleLocked() &&
              !(maxLifetime_.count() > 0 && now() - born > maxLifetime_);
  if (keep) {
    idle_.push_back(idleConn{std::move(conn), born, now()});
  } else {
    --open_;
  }
  cv_.notify_all();
  l.unlock();
  // Closes a connection that was not kept, outside the lock; for a kept one conn is already empty.
  conn.reset();
}

Result<int64_t> DB::Exec(const Context& ctx, const std::string& text,
                         const std::vector<Value>& args) {
  VT_ASSIGN_OR_RETURN(lease c, acquire(ctx));
  Result<int64_t> r = WithCancel(ctx, *c.conn, [&] { return c.conn->Exec(text, args); });
  release(std::move(c.conn), c.born);
  if (!r.ok() && ctx.IsDone()) return Error::Wrap(r.error().message(), ctx.Err());
  return r;
}

Result<std::unique_ptr<ResultSet>> DB::Query(const Context& ctx, const std::string& text,
                                             const std::vector<Value>& args) {
  VT_ASSIGN_OR_RETURN(lease c, acquire(ctx));
  Result<std::unique_ptr<Rows>> r =
      WithCancel(ctx, *c.conn, [&] { return c.conn->Query(text, args); });
  if (!r.ok()) {
    release(std::move(c.conn), c.born);
    return r.error();
  }
  return std::make_unique<ResultSet>(shared_from_this(), std::move(c.conn), std::move(*r), c.born);
}

Error DB::Ping(const Context& ctx) {
  VT_ASSIGN_OR_RETURN(lease c, acquire(ctx));
  Error err = WithCancel(ctx, *c.conn, [&] { return c.conn->Ping(); });
  release(std::move(c.conn), c.born);
  return err;
}

void DB::Close() {
  // Declared outside the locked block, so the idle connections are closed after mu_ is free.
  // Leased ones stay in open_ until release sees closed_.
  std::deque<idleConn> drop;
  {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    open_ -= static_cast<int>(idle_.size());
    drop.swap(idle_);
    cv_.notify_all();
  }
}

int DB::OpenConnections() const {
  std::lock_guard<std::mutex> l(mu_);
  return open_;
}
int DB::IdleConnections() const {
  std::lock_guard<std::mutex> l(mu_);
  return static_cast<int>(idle_.size());
}

}  // namespace morva::impl::sql
