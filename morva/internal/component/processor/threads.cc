#include "morva/internal/component/processor/threads.h"

namespace morva::component::processor {

ProcessorThreads& ProcessorThreads::Default() {
  // Never destroyed: suspended processing keeps pointers into its loop.
  static ProcessorThreads* t = new ProcessorThreads(vt::core::Executor::Default().threads());
  return *t;
}

ProcessorThreads::ProcessorThreads(int threads, size_t stack_bytes) {
  work_.emplace(io_.get_executor());
  for (int i = 0; i < threads; ++i) {
    auto t = tarquish::query::MappingThread::Start([this] { io_.run(); }, stack_bytes);
    if (!t.ok()) break;
    threads_.push_back(std::move(*t));
  }
}

ProcessorThreads::~ProcessorThreads() {
  work_.reset();
  io_.stop();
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
