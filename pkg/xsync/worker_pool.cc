/*
 * Hands functions to worker coroutines through a queue and starts workers on demand up to a limit.
 * Launch reserves a worker in the counters under the lock before anything is queued, and the
 * worker gives the reservation back after running its function. Counters and queue live in a state
 * shared with the workers, so a worker can finish after the pool is gone.
 */
#include "pkg/xsync/worker_pool.h"

#include "pkg/core/sprintf.h"
#include "pkg/runtime/cpu.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/fatal.h"

namespace vt::xsync {

WorkerPool::WorkerPool(int64_t max_workers, core::Executor& ex, size_t queue_capacity)
    : s_(std::make_shared<State>(queue_capacity > 0
                                     ? queue_capacity
                                     : static_cast<size_t>(std::max(1, runtime::NumVCPU())))),
      max_workers_(max_workers),
      ex_(ex) {}

WorkerPool::~WorkerPool() { s_->work_ch.Close(); }

void WorkerPool::Launch(Fn fn) {
  bool idle = false, start = false;
  {
    std::lock_guard lock(s_->mu);
    int64_t& workers = s_->num_workers;
    int64_t& busy = s_->num_workers_busy;
    if (workers < 0)
      Fatal(xerrors::FormatInvariantViolation(core::Sprintf("numWorkers: %d < 0", workers)));
    if (busy < 0)
      Fatal(xerrors::FormatInvariantViolation(core::Sprintf("numWorkersBusy: %d < 0", busy)));
    // Counting the worker busy here, before it has received anything, keeps two callers from
    // relying on the same idle worker. With a maximum of 2 and both busy, neither branch applies
    // and the function gets a fresh task.
    if (busy < workers) {
      ++busy;
      idle = true;
    } else if (workers < max_workers_) {
      ++busy;
      ++workers;
      start = true;
    }
  }
  if (!idle && !start) {
    RunFresh(std::move(fn));
    return;
  }
  if (start) ex_.Spawn(WorkerLoop(s_));
  // The queue holds NumVCPU items; rather than block the caller when the workers have not
  // caught up with it, the function runs on a fresh task and the promise is taken back.
  if (s_->work_ch.TrySend(std::move(fn))) {
    {
      std::lock_guard lock(s_->mu);
      --s_->num_workers_busy;
    }
    RunFresh(std::move(fn));
  }
}

void WorkerPool::RunFresh(Fn fn) {
  // The function is a parameter, not a capture: parameters are moved into the coroutine frame,
  // while captures would die with the temporary lambda before the task runs.
  ex_.Spawn([](Fn f) -> core::Task<void> { co_await f(); }(std::move(fn)));
}

core::Task<void> WorkerPool::WorkerLoop(std::shared_ptr<State> s) {
  for (int done = 0;;) {
    auto item = co_await s->work_ch.Receive(core::Context());
    if (!item.ok()) break;  // the queue was closed
    co_await (*item)();
    {
      std::lock_guard lock(s->mu);
      --s->num_workers_busy;
    }
    if (++done >= kFunctionsPerWorker) break;
  }
  std::lock_guard lock(s->mu);
  --s->num_workers;
}

int64_t WorkerPool::NumWorkers() const {
  std::lock_guard lock(s_->mu);
  return s_->num_workers;
}

int64_t WorkerPool::NumWorkersBusy() const {
  std::lock_guard lock(s_->mu);
  return s_->num_workers_busy;
}

}  // namespace vt::xsync
