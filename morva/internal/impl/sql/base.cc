/*
 * Runs the blocking database calls of pooled SQL components on the component's own threads and
 * orders them against closing. Calls hold dbMut_ shared while they use db_; connecting and closing
 * hold it exclusively, so a close waits for running calls. A racing open and close are settled
 * under stateMu_: either the close sees opened_ and closes the pool, or the open sees the hard
 * stop and closes what it just opened. The argument helpers turn mapping results into driver
 * values.
 */
#include "morva/internal/impl/sql/base.h"

#include <algorithm>
#include <mutex>

#include "morva/public/service/errors.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::sql {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

Task<Error> pooledComponent::closeAndWait(Context ctx, std::shared_ptr<void> keep) {
  // Hard stop must be raised before opened_ is read. An open that takes stateMu_ after this point
  // then finds the stop set and cleans up after itself, so returning early below leaves no pool
  // behind.
  stop_.hardStop.Set();
  bool opened = false;
  {
    std::lock_guard<std::mutex> l(stateMu_);
    opened = opened_;
  }
  if (!opened) co_return Error();
  // The exchange lets only the first Close start the closer; later ones wait for the same event.
  // The closer runs detached, so the pool is still closed when ctx ends this wait early.
  if (!closing_.exchange(true)) vt::core::Spawn(closer(std::move(keep), this));
  co_return co_await vt::core::WaitEvent(stop_.hasStopped, ctx);
}

bool pooledComponent::markOpened() {
  std::lock_guard<std::mutex> l(stateMu_);
  if (stop_.hardStop.IsSet()) return false;
  opened_ = true;
  return true;
}

Task<void> pooledComponent::closer(std::shared_ptr<void> keep, pooledComponent* c) {
  std::function<int()> fn = [c] {
    // The exclusive lock is granted only once the calls holding the pool shared have returned. It
    // is taken on a pool thread because that wait can be long.
    std::unique_lock<std::shared_mutex> l(c->dbMut_);
    if (c->db_) c->db_->Close();
    c->db_.reset();
    return 0;
  };
  Task<int> t = c->pool_.Run<int>(std::move(fn));
  co_await std::move(t);
  c->stop_.hasStopped.Set();
  // c is a raw pointer, so keep has to hold the component alive until the last use of its members,
  // the event set just above.
  keep.reset();
}

Result<std::vector<Value>> MessageArgs(const service::MessageBatchTarquishExecutor& exec,
                                       int64_t index) {
  VT_ASSIGN_OR_RETURN(std::optional<service::Message> m, exec.Query(index));
  if (!m) return Error("mapping deleted the message, leaving no arguments");
  VT_ASSIGN_OR_RETURN(service::Value v, m->AsStructured());
  return ArgsOf(v);
}

Task<Error> pooledBatchOutput::Connect(Context ctx) {
  // The lambda owns a reference to the component, which therefore outlives the queued call even if
  // the caller lets go of it.
  std::function<Error()> fn = [self = shared_from_this(), ctx] { return self->connect(ctx); };
  co_return co_await onPool<Error>(std::move(fn));
}

Task<Error> pooledBatchOutput::WriteBatch(Context ctx, service::MessageBatch b) {
  std::function<Error()> fn = [self = shared_from_this(), ctx, b = std::move(b)] {
    std::shared_lock<std::shared_mutex> l(self->dbMut_);
    // db_ is null before the first successful connect and again after the close.
    if (!self->db_) return service::ErrNotConnected();
    return self->write(ctx, b);
  };
  co_return co_await onPool<Error>(std::move(fn));
}

Task<Error> pooledBatchOutput::Close(Context ctx) {
  co_return co_await closeAndWait(ctx, shared_from_this());
}

Error pooledBatchOutput::connect(const Context& ctx) {
  std::unique_lock<std::shared_mutex> l(dbMut_);
  if (db_) return Error();
  if (stop_.hardStop.IsSet()) return service::ErrNotConnected();
  VT_ASSIGN_OR_RETURN(std::shared_ptr<DB> db,
                      sqlOpenWithReworks(ctx, log_, t_.driver, t_.dsn, t_.settings.initVerifyConn));
  t_.settings.apply(ctx, *db, log_);
  // Runs with dbMut_ still held, so a closer started as soon as opened_ is set cannot look at db_
  // before it is assigned below. When it refuses, Close may already have returned without a
  // closer, and the new pool is closed here.
  if (!markOpened()) {
    db->Close();
    return service::ErrNotConnected();
  }
  db_ = std::move(db);
  return Error();
}

Task<Result<std::vector<service::MessageBatch>>> pooledBatchProcessor::ProcessBatch(
    Context ctx, service::MessageBatch b) {
  using R = Result<std::vector<service::MessageBatch>>;
  std::function<R()> fn = [self = shared_from_this(), ctx, b = std::move(b)]() -> R {
    std::shared_lock<std::shared_mutex> l(self->dbMut_);
    return self->process(ctx, b);
  };
  co_return co_await onPool<R>(std::move(fn));
}

Task<Error> pooledBatchProcessor::Close(Context ctx) {
  co_return co_await closeAndWait(ctx, shared_from_this());
}

// The arguments of message i for a processor: a failure flags the message and is logged.
std::optional<std::vector<Value>> processorArgs(const service::MessageBatchTarquishExecutor& exec,
                                                int64_t i, service::Message& out,
                                                const service::Logger& log) {
  Result<std::optional<service::Message>> m = exec.Query(i);
  if (!m.ok()) {
    log.Debugf("Arguments mapping failed: %v", m.error().message());
    out.SetError(m.error());
    return std::nullopt;
  }
  if (!*m) {
    Error err("mapping deleted the message, leaving no arguments");
    log.Debugf("Arguments mapping failed: %v", err.message());
    out.SetError(err);
    return std::nullopt;
  }
  Result<service::Value> v = (*m)->AsStructured();
  if (!v.ok()) {
    log.Debugf("Mapping returned non-structured result: %v", v.error().message());
    out.SetError(
        Error::Wrap("mapping returned non-structured result: " + v.error().message(), v.error()));
    return std::nullopt;
  }
  Result<std::vector<Value>> a = ArgsOf(*v);
  if (!a.ok()) {
    log.Debugf("Mapping returned non-array result: %v", TypeName(*v));
    out.SetError(a.error());
    return std::nullopt;
  }
  return std::move(*a);
}

Result<std::shared_ptr<DB>> OpenNow(const service::Logger& log, const std::string& driver,
                                    const std::string& dsn, const connSettings& s) {
  VT_ASSIGN_OR_RETURN(std::shared_ptr<DB> db, sqlOpenWithReworks(Context::Background(), log, driver,
                                                                 dsn, s.initVerifyConn));
  s.apply(Context::Background(), *db, log);
  return db;
}

// Zero or negative counts give 1 thread, 4 gives 4 and 64 gives 16.
int PoolThreads(int calls) { return std::clamp(calls, 1, 16); }

}  // namespace morva::impl::sql
