#pragma once

// The threads processors run on. Evaluating a mapping recurses on the native stack (5000 nested
// map entries need kMappingThreadStackBytes). The executor's own threads have that stack, so
// processors normally run inline where their layer runs, with no hand-over to another thread. A
// caller on a thread with less stack left hands the work to an event loop of its own whose
// threads have it, and awaits it: no thread waits for the processors, and the processors' own
// waits are coroutines on that loop.

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/tarquish/query/stack.h"
#include "pkg/core/executor.h"

namespace morva::component::processor {

class ProcessorThreads {
 public:
  // As many threads as the process executor has, never destroyed.
  static ProcessorThreads& Default();

  // Up to `threads` threads with stacks of stack_bytes, started when a caller first needs them;
  // those that cannot be started are left out (Threads() says how many run).
  explicit ProcessorThreads(int threads,
                            size_t stack_bytes = tarquish::query::kMappingThreadStackBytes);
  ~ProcessorThreads();
  ProcessorThreads(const ProcessorThreads&) = delete;
  ProcessorThreads& operator=(const ProcessorThreads&) = delete;

  vt::core::asio::any_io_executor executor() { return io_.get_executor(); }
  // The threads running, after starting them if nobody has yet.
  int Threads();

  // Whether the calling thread has as much stack left as these threads give (three quarters of
  // it: the frames below the caller's take the rest).
  bool CallerHasStack() const;

  // Runs the task where the caller is when its thread has the stack for it, else on these
  // threads, resuming the caller on its own executor. Without a single thread running it runs
  // where the caller is (deep recursion then ends in the stack guard's error).
  template <class T>
  vt::core::Task<T> Run(vt::core::Task<T> task) {
    if (CallerHasStack() || Threads() == 0) co_return co_await std::move(task);
    auto op = vt::core::asio::co_spawn(executor(), std::move(task), vt::core::asio::use_awaitable);
    co_return co_await std::move(op);
  }

 private:
  const int want_threads_;
  const size_t stack_bytes_;
  std::once_flag started_;
  vt::core::asio::io_context io_;
  std::optional<vt::core::asio::executor_work_guard<vt::core::asio::io_context::executor_type>>
      work_;
  std::vector<std::unique_ptr<tarquish::query::MappingThread>> threads_;
};

// ExecuteAll on the default processor threads.
vt::core::Task<vt::core::Result<Batches>> ExecuteAllOnProcessorThreads(vt::core::Context ctx,
                                                                       std::vector<V1Ptr> procs,
                                                                       Batches batches);

}  // namespace morva::component::processor
