/*
 * Starts the large-stack threads on first need and runs their event loop until destruction.
 * Threads() starts them once, CallerHasStack() tells Run whether they are needed, and
 * ExecuteAllOnProcessorThreads sends a whole chain through that choice.
 */
#include "morva/internal/component/processor/threads.h"

namespace morva::component::processor {

ProcessorThreads& ProcessorThreads::Default() {
  // Never destroyed: suspended processing keeps pointers into its loop.
  static ProcessorThreads* t = new ProcessorThreads(vt::core::Executor::Default().threads());
  return *t;
}

ProcessorThreads::ProcessorThreads(int threads, size_t stack_bytes)
    : want_threads_(threads), stack_bytes_(stack_bytes) {
  // Keeps io_.run() from returning while the loop has no work, which would end the threads.
  work_.emplace(io_.get_executor());
}

int ProcessorThreads::Threads() {
  std::call_once(started_, [this] {
    for (int i = 0; i < want_threads_; ++i) {
      auto t = tarquish::query::MappingThread::Start([this] { io_.run(); }, stack_bytes_);
      // The threads already started are kept; with none, Run falls back to the caller's thread.
      if (!t.ok()) break;
      threads_.push_back(std::move(*t));
    }
  });
  return static_cast<int>(threads_.size());
}

bool ProcessorThreads::CallerHasStack() const {
  // Divides first: for 4096 bytes the caller needs 3072 left.
  return tarquish::query::NativeStackLeft() >= stack_bytes_ / 4 * 3;
}

ProcessorThreads::~ProcessorThreads() {
  work_.reset();
  io_.stop();
  // Waits for a start in progress and rules out a later one, so threads_ no longer changes while
  // it is joined.
  std::call_once(started_, [] {});
  for (auto& t : threads_) t->Join();
}

vt::core::Task<vt::core::Result<Batches>> ExecuteAllOnProcessorThreads(vt::core::Context ctx,
                                                                       std::vector<V1Ptr> procs,
                                                                       Batches batches) {
  vt::core::Task<vt::core::Result<Batches>> run =
      ExecuteAll(std::move(ctx), std::move(procs), std::move(batches));
  co_return co_await ProcessorThreads::Default().Run(std::move(run));
}

}  // namespace morva::component::processor
