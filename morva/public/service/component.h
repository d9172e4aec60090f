#pragma once

// The plug-in component shapes. Every call is awaitable and runs on the stream's executor, so an
// implementation must not block; a plug-in whose calls block (a client library without
// asynchronous calls) derives from one of the Blocking* classes instead, which run its calls on
// a bounded pool of threads of its own.

#include <memory>
#include <utility>
#include <vector>

#include "morva/public/service/message.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace morva::pub::service {

// What XUnwrapper of a handle returns: Unwrap yields the runtime object behind it, for the
// runtime's own components; plug-ins have no use for it.
class Unwrapper {
 public:
  explicit Unwrapper(std::shared_ptr<void> v = nullptr) : v_(std::move(v)) {}
  std::shared_ptr<void> Unwrap() const { return v_; }

 private:
  std::shared_ptr<void> v_;
};

// Reports the outcome of a read message or batch exactly once: none for delivered.
using AckFunc = std::function<vt::core::Task<vt::core::Error>(vt::core::Context, vt::core::Error)>;

struct ReadResult {
  Message msg;
  AckFunc ack;
};
struct BatchReadResult {
  MessageBatch batch;
  AckFunc ack;
};

// Read returns ErrNotConnected to ask for a reconnection and ErrEndOfInput when the source is
// exhausted for good; Connect may return an ErrBackOff (NewErrBackOff).
class Input {
 public:
  virtual ~Input() = default;
  virtual vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Result<ReadResult>> Read(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
};

class BatchInput {
 public:
  virtual ~BatchInput() = default;
  virtual vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Result<BatchReadResult>> ReadBatch(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  // A framework input this plug-in only wraps (none for a plug-in of its own).
  virtual std::shared_ptr<void> Unwrap() const { return nullptr; }
};

class Output {
 public:
  virtual ~Output() = default;
  virtual vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Error> Write(vt::core::Context ctx, Message m) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
};

class BatchOutput {
 public:
  virtual ~BatchOutput() = default;
  virtual vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) = 0;
  // A BatchError (ToError) reports which messages failed.
  virtual vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, MessageBatch b) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual std::shared_ptr<void> Unwrap() const { return nullptr; }
};

class Processor {
 public:
  virtual ~Processor() = default;
  // An error fails the message; an empty batch drops it.
  virtual vt::core::Task<vt::core::Result<MessageBatch>> Process(vt::core::Context ctx,
                                                                 Message m) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
};

class BatchProcessor {
 public:
  virtual ~BatchProcessor() = default;
  // Failed messages are marked with Message::SetError; an error fails the whole batch.
  virtual vt::core::Task<vt::core::Result<std::vector<MessageBatch>>> ProcessBatch(
      vt::core::Context ctx, MessageBatch b) = 0;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual std::shared_ptr<void> Unwrap() const { return nullptr; }
};

// A bounded pool of threads that blocking plug-in calls run on. Threads are started on first use
// and joined when the pool is destroyed.
class BlockingPool {
 public:
  // threads below 1 count as 1.
  explicit BlockingPool(int threads);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  int Threads() const { return threads_; }

  // Runs fn on the pool and resumes the caller with its result; the caller's executor thread
  // is free meanwhile.
  template <class R>
  vt::core::Task<R> Run(std::function<R()> fn);

 private:
  vt::core::Task<void> RunErased(std::function<void()> fn);
  int threads_;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

template <class R>
vt::core::Task<R> BlockingPool::Run(std::function<R()> fn) {
  auto out = std::make_shared<std::optional<R>>();
  std::function<void()> work = [out, fn = std::move(fn)]() { out->emplace(fn()); };
  co_await RunErased(std::move(work));
  co_return std::move(**out);
}

// Bases for plug-ins whose calls block. The pool has max_in_flight threads (at least 1): as many
// calls as the framework may have in flight at once, so none waits for a thread while another
// of its calls holds one.
class BlockingInput : public Input {
 public:
  explicit BlockingInput(int max_in_flight = 1) : pool_(max_in_flight) {}
  virtual vt::core::Error ConnectBlocking(vt::core::Context ctx) = 0;
  // The acknowledgement is called on the executor and must not block either; an AckFunc made
  // with BlockingAck runs its body on the pool.
  virtual vt::core::Result<ReadResult> ReadBlocking(vt::core::Context ctx) = 0;
  virtual vt::core::Error CloseBlocking(vt::core::Context ctx) = 0;

  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) final;
  vt::core::Task<vt::core::Result<ReadResult>> Read(vt::core::Context ctx) final;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) final;

  // An AckFunc running fn on this input's pool.
  AckFunc BlockingAck(std::function<vt::core::Error(vt::core::Error)> fn);
  BlockingPool& Pool() { return pool_; }

 private:
  BlockingPool pool_;
};

class BlockingOutput : public Output {
 public:
  explicit BlockingOutput(int max_in_flight = 1) : pool_(max_in_flight) {}
  virtual vt::core::Error ConnectBlocking(vt::core::Context ctx) = 0;
  virtual vt::core::Error WriteBlocking(vt::core::Context ctx, const Message& m) = 0;
  virtual vt::core::Error CloseBlocking(vt::core::Context ctx) = 0;

  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) final;
  vt::core::Task<vt::core::Error> Write(vt::core::Context ctx, Message m) final;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) final;
  BlockingPool& Pool() { return pool_; }

 private:
  BlockingPool pool_;
};

class BlockingBatchOutput : public BatchOutput {
 public:
  explicit BlockingBatchOutput(int max_in_flight = 1) : pool_(max_in_flight) {}
  virtual vt::core::Error ConnectBlocking(vt::core::Context ctx) = 0;
  virtual vt::core::Error WriteBatchBlocking(vt::core::Context ctx, const MessageBatch& b) = 0;
  virtual vt::core::Error CloseBlocking(vt::core::Context ctx) = 0;

  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) final;
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, MessageBatch b) final;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) final;
  BlockingPool& Pool() { return pool_; }

 private:
  BlockingPool pool_;
};

class BlockingProcessor : public Processor {
 public:
  // threads: as many as the stream's pipeline threads that may call Process at once.
  explicit BlockingProcessor(int threads = 1) : pool_(threads) {}
  virtual vt::core::Result<MessageBatch> ProcessBlocking(vt::core::Context ctx,
                                                         const Message& m) = 0;
  virtual vt::core::Error CloseBlocking(vt::core::Context ctx) = 0;

  vt::core::Task<vt::core::Result<MessageBatch>> Process(vt::core::Context ctx, Message m) final;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) final;
  BlockingPool& Pool() { return pool_; }

 private:
  BlockingPool pool_;
};

}  // namespace morva::pub::service
