#include "morva/public/service/component.h"

#include <boost/asio/thread_pool.hpp>
#include <mutex>
#include <utility>

namespace morva::pub::service {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

struct BlockingPool::Impl {
  std::once_flag started;
  std::unique_ptr<boost::asio::thread_pool> pool;
};

BlockingPool::BlockingPool(int threads)
    : threads_(threads < 1 ? 1 : threads), impl_(std::make_unique<Impl>()) {}

BlockingPool::~BlockingPool() {
  if (impl_->pool) {
    impl_->pool->stop();
    impl_->pool->join();
  }
}

Task<void> BlockingPool::RunErased(std::function<void()> fn) {
  std::call_once(impl_->started, [this] {
    impl_->pool = std::make_unique<boost::asio::thread_pool>(static_cast<size_t>(threads_));
  });
  co_await vt::core::RunOnPool(*impl_->pool, std::move(fn));
}

Task<Error> BlockingInput::Connect(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return ConnectBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}
Task<Result<ReadResult>> BlockingInput::Read(Context ctx) {
  std::function<Result<ReadResult>()> fn = [this, ctx] { return ReadBlocking(ctx); };
  co_return co_await pool_.Run<Result<ReadResult>>(std::move(fn));
}
Task<Error> BlockingInput::Close(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return CloseBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}

namespace {

Task<Error> RunAck(BlockingPool* pool, std::function<Error(Error)> fn, Error err) {
  std::function<Error()> call = [fn, err] { return fn(err); };
  co_return co_await pool->Run<Error>(std::move(call));
}

}  // namespace

AckFunc BlockingInput::BlockingAck(std::function<Error(Error)> fn) {
  BlockingPool* pool = &pool_;
  return [pool, fn = std::move(fn)](Context, Error err) { return RunAck(pool, fn, err); };
}

Task<Error> BlockingOutput::Connect(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return ConnectBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}
Task<Error> BlockingOutput::Write(Context ctx, Message m) {
  std::function<Error()> fn = [this, ctx, m] { return WriteBlocking(ctx, m); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}
Task<Error> BlockingOutput::Close(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return CloseBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}

Task<Error> BlockingBatchOutput::Connect(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return ConnectBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}
Task<Error> BlockingBatchOutput::WriteBatch(Context ctx, MessageBatch b) {
  std::function<Error()> fn = [this, ctx, b] { return WriteBatchBlocking(ctx, b); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}
Task<Error> BlockingBatchOutput::Close(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return CloseBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}

Task<Result<MessageBatch>> BlockingProcessor::Process(Context ctx, Message m) {
  std::function<Result<MessageBatch>()> fn = [this, ctx, m] { return ProcessBlocking(ctx, m); };
  co_return co_await pool_.Run<Result<MessageBatch>>(std::move(fn));
}
Task<Error> BlockingProcessor::Close(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return CloseBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}

}  // namespace morva::pub::service
