/*
 * Moves blocking plug-in calls off the stream's executor. Each awaitable call on a Blocking* base
 * packs its arguments into a function and hands it to the pool, which queues it for a thread and
 * suspends the caller. When the function returns, the caller's coroutine is posted back to its own
 * executor with the result. The pool's state is shared between callers and threads under one
 * mutex, and an object must outlive the calls made on it, since the queued functions hold a bare
 * pointer to it.
 */
#include "morva/public/service/component.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace morva::pub::service {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
namespace asio = vt::core::asio;

// The pool's threads and queue. A call is queued and its waiter woken under the lock, and the
// threads are joined under it at the end, so nothing of the pool is touched once it is gone.
struct BlockingPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> queue;
  std::vector<std::thread> threads;
  // Set once, by the destructor, and read by the threads under mu.
  bool stopping = false;

  void Post(int threads_wanted, std::function<void()> fn) {
    std::lock_guard lock(mu);
    // The first call starts the whole set of threads, so a pool that is never used costs none, and
    // threads_wanted has no effect afterwards. New threads block on mu until this call returns, by
    // which time fn is queued.
    if (threads.empty()) {
      for (int i = 0; i < threads_wanted; ++i) threads.emplace_back([this] { Work(); });
    }
    queue.push_back(std::move(fn));
    cv.notify_one();
  }

  void Work() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [this] { return stopping || !queue.empty(); });
      // An empty queue here means stopping is set. Checking the queue rather than the flag lets
      // calls already queued still run before a thread ends.
      if (queue.empty()) return;
      std::function<void()> fn = std::move(queue.front());
      queue.pop_front();
      // The lock is dropped for the call itself; held, it would let only one blocking call run at
      // a time.
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  ~Impl() {
    {
      std::lock_guard lock(mu);
      stopping = true;
      cv.notify_all();
    }
    // The lock must be released by now, because each thread needs it to see stopping and leave.
    for (std::thread& t : threads) t.join();
  }
};

BlockingPool::BlockingPool(int threads)
    : threads_(threads < 1 ? 1 : threads), impl_(std::make_unique<Impl>()) {}

// Defined here because destroying impl_ needs the complete Impl, which the header only declares.
BlockingPool::~BlockingPool() = default;

Task<void> BlockingPool::RunErased(std::function<void()> fn) {
  // The call runs on a pool thread; its waiter resumes on its own executor afterwards.
  Impl* impl = impl_.get();
  const int threads = threads_;
  auto initiation = [impl, threads, fn = std::move(fn)](auto handler) mutable {
    auto ex = asio::get_associated_executor(handler);
    // A std::function must be copyable and the completion handler can only be moved, so it is held
    // through a shared pointer.
    auto shared = std::make_shared<decltype(handler)>(std::move(handler));
    impl->Post(threads, [fn = std::move(fn), shared, ex]() {
      // fn must not throw: an exception leaving a pool thread would end the process.
      fn();
      asio::post(ex, [shared] { (*shared)(); });
    });
  };
  co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation),
                                                                       asio::use_awaitable);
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

// A coroutine with parameters by value, so its frame owns fn and err even if the AckFunc that
// started it is destroyed meanwhile.
Task<Error> RunAck(BlockingPool* pool, std::function<Error(Error)> fn, Error err) {
  std::function<Error()> call = [fn, err] { return fn(err); };
  co_return co_await pool->Run<Error>(std::move(call));
}

}  // namespace

AckFunc BlockingInput::BlockingAck(std::function<Error(Error)> fn) {
  // The AckFunc keeps a pointer to the pool, not a share in it, so it must not be called once the
  // input is gone.
  BlockingPool* pool = &pool_;
  return [pool, fn = std::move(fn)](Context, Error err) { return RunAck(pool, fn, err); };
}

Task<Error> BlockingOutput::Connect(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return ConnectBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}
Task<Error> BlockingOutput::Write(Context ctx, Message m) {
  // The message is copied into the function, and WriteBlocking's reference is to that copy, valid
  // only for the call.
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
