#pragma once

// The part every pooled SQL component shares: its own bounded pool of threads for the blocking
// driver calls, the pool guarded by a reader/writer lock, the stop signals and the close that
// waits for the pool to be closed.

#include <atomic>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "morva/internal/impl/sql/conn.h"
#include "morva/public/service/message.h"
#include "morva/public/tarquish/executor.h"
#include "pkg/core/executor.h"

namespace morva::impl::sql {

// Threads of a component's pool for that many concurrent calls.
int PoolThreads(int calls);

class pooledComponent {
 protected:
  explicit pooledComponent(int threads) : pool_(threads) {}

  // Runs fn on the component's pool.
  template <class R>
  vt::core::Task<R> onPool(std::function<R()> fn) {
    vt::core::Task<R> t = pool_.Run<R>(std::move(fn));
    co_return co_await std::move(t);
  }

  // Raises hard stop; once a pool was opened, waits until it is closed (after the calls
  // holding it have finished) or until ctx ends.
  vt::core::Task<vt::core::Error> closeAndWait(vt::core::Context ctx, std::shared_ptr<void> keep);

  // Whether a pool was opened, for Close, which runs on the stream's loop and so must not wait
  // for dbMut_ (Connect holds it while it waits on the database). Set by an open only while hard
  // stop is not raised, both under stateMu_: a pool opened once Close has looked is closed by
  // the open itself.
  bool markOpened();

  service::BlockingPool pool_;
  std::shared_mutex dbMut_;
  std::shared_ptr<DB> db_;
  std::mutex stateMu_;
  bool opened_ = false;
  StopSignal stop_;
  std::atomic<bool> closing_{false};

 private:
  static vt::core::Task<void> closer(std::shared_ptr<void> keep, pooledComponent* c);
};

// A batch output over a pool opened by Connect: subclasses write a batch on the pool thread,
// holding the pool shared.
class pooledBatchOutput : public service::BatchOutput,
                          public pooledComponent,
                          public std::enable_shared_from_this<pooledBatchOutput> {
 public:
  struct target {
    std::string driver, dsn;
    connSettings settings;
  };
  pooledBatchOutput(target t, service::Logger log, int threads)
      : pooledComponent(threads), t_(std::move(t)), log_(std::move(log)) {}

  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) final;
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, service::MessageBatch b) final;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) final;

 protected:
  // Called with dbMut_ held shared and db_ set.
  virtual vt::core::Error write(const vt::core::Context& ctx, const service::MessageBatch& b) = 0;
  const service::Logger& log() const { return log_; }

 private:
  vt::core::Error connect(const vt::core::Context& ctx);
  target t_;
  service::Logger log_;
};

// A batch processor over a pool opened at construction: subclasses process a batch on the pool
// thread, holding the pool shared.
class pooledBatchProcessor : public service::BatchProcessor,
                             public pooledComponent,
                             public std::enable_shared_from_this<pooledBatchProcessor> {
 public:
  pooledBatchProcessor(std::shared_ptr<DB> db, service::Logger log)
      : pooledComponent(PoolThreads(4)), log_(std::move(log)) {
    db_ = std::move(db);
    opened_ = true;
  }
  vt::core::Task<vt::core::Result<std::vector<service::MessageBatch>>> ProcessBatch(
      vt::core::Context ctx, service::MessageBatch b) final;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) final;

 protected:
  // Called with dbMut_ held shared; db_ is absent once the pool was closed.
  virtual vt::core::Result<std::vector<service::MessageBatch>> process(const vt::core::Context& ctx,
                                                                       service::MessageBatch b) = 0;
  const service::Logger& log() const { return log_; }

 private:
  service::Logger log_;
};

// The arguments of message i for a processor; a failure flags out (and is logged) and gives
// none.
std::optional<std::vector<Value>> processorArgs(const service::MessageBatchTarquishExecutor& exec,
                                                int64_t i, service::Message& out,
                                                const service::Logger& log);

// Opens the pool at construction, as processors and the cache do, with a context that never
// ends: the initial statements run now.
vt::core::Result<std::shared_ptr<DB>> OpenNow(const service::Logger& log, const std::string& driver,
                                              const std::string& dsn, const connSettings& s);

// The arguments of the message at index from the bound mapping.
vt::core::Result<std::vector<Value>> MessageArgs(const service::MessageBatchTarquishExecutor& exec,
                                                 int64_t index);

}  // namespace morva::impl::sql
