#pragma once

// The threads processors run on. Evaluating a mapping recurses on the native stack (5000 nested
// map entries need kMappingThreadStackBytes), more than the executor's threads have, so the
// layers that run processors hand the work to an event loop of its own whose threads have that
// stack, and await it: no thread waits for the processors, and the processors' own waits are
// coroutines on that loop.

#include <cstddef>
#include <memory>
#include <vector>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/tarquish/query/stack.h"
#include "pkg/core/executor.h"

namespace morva::component::processor {

class ProcessorThreads {
 public:
  // As many threads as the process executor has, started on first use, never destroyed.
  static ProcessorThreads& Default();

  // Starts up to `threads` threads with stacks of stack_bytes; those that cannot be started are
  // left out (Threads() says how many run).
  explicit ProcessorThreads(int threads,
                            size_t stack_bytes = tarquish::query::kMappingThreadStackBytes);
  ~ProcessorThreads();
  ProcessorThreads(const ProcessorThreads&) = delete;
  ProcessorThreads& operator=(const ProcessorThreads&) = delete;

  vt::core::asio::any_io_executor executor() { return io_.get_executor(); }
  int Threads() const { return static_cast<int>(threads_.size()); }

  // Runs the task on these threads and resumes the caller on its own executor. Without a single
  // thread running it runs where the caller is (deep recursion then ends in the stack guard's
  // error).
  template <class T>
  vt::core::Task<T> Run(vt::core::Task<T> task) {
    if (threads_.empty()) co_return co_await std::move(task);
    auto op = vt::core::asio::co_spawn(executor(), std::move(task), vt::core::asio::use_awaitable);
    co_return co_await std::move(op);
  }

 private:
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
