#pragma once

#include <cstdint>
#include <functional>
#include <mutex>

#include "pkg/core/executor.h"
#include "pkg/xsync/channel.h"

namespace vt::xsync {

// Runs short functions on reusable worker tasks, up to a maximum, and on a fresh task of their
// own beyond it, so that a steady stream of small jobs does not pay for a new task each time. A
// worker retires after 1001 functions; the pool has no shutdown.
class WorkerPool {
 public:
  using Fn = std::function<core::Task<void>()>;

  // `queue_capacity` 0 means the number of usable CPUs.
  explicit WorkerPool(int64_t max_workers, core::Executor& ex = core::Executor::Default(),
                      size_t queue_capacity = 0);
  // Closes the hand-off queue: idle workers end, busy ones after their function.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands fn to an idle worker, else to a new worker, else to a fresh task; returns once it is
  // handed over, never waiting for it to run.
  void Launch(Fn fn);

  int64_t NumWorkers() const;
  int64_t NumWorkersBusy() const;

  static constexpr int kFunctionsPerWorker = 1001;

 private:
  // Shared with the workers, which may outlive the pool by the function they are running.
  struct State {
    explicit State(size_t capacity) : work_ch(capacity) {}
    std::mutex mu;
    int64_t num_workers_busy = 0;
    int64_t num_workers = 0;
    Channel<Fn> work_ch;
  };
  static core::Task<void> WorkerLoop(std::shared_ptr<State> s);
  void RunFresh(Fn fn);

  std::shared_ptr<State> s_;
  const int64_t max_workers_;
  core::Executor& ex_;
};

}  // namespace vt::xsync
