#pragma once

// Inputs: the streamed layer a stream reads transactions from, and the asynchronous reader shape
// connectors implement (the runtime turns one into the other).

#include <functional>
#include <memory>
#include <optional>

#include "morva/internal/component/component.h"
#include "morva/internal/message/batch.h"
#include "morva/internal/message/transaction.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/channel.h"

namespace morva::component {

// The queue between two layers: a hand-over channel (capacity 0) unless a layer says otherwise.
// The producing layer closes it once it has stopped.
//
// Before that, the end of the input may be announced on it: nothing new follows, only what
// layers in between still hold and re-deliveries of what failed. A layer that collects messages
// into batches then hands on what it holds instead of waiting for more (the producer may close
// the queue only once these are answered). A layer that forwards another queue's transactions
// passes the announcement on with `FollowEnd`.
class TransactionQueue : public vt::xsync::Channel<message::Transaction> {
 public:
  using Channel::Channel;

  const vt::core::Event& InputEnded() const { return ended_; }
  void AnnounceEnd() const { ended_.Set(); }
  // Announces the end here once it is announced on upstream.
  void FollowEnd(const TransactionQueue& upstream) const {
    upstream.ended_.OnSet([ended = ended_] { ended.Set(); }).Release();
  }

 private:
  vt::core::Event ended_;
};
using TransactionQueuePtr = std::shared_ptr<TransactionQueue>;

}  // namespace morva::component

namespace morva::component::input {

// Acknowledges a batch an asynchronous reader returned: the context, the delivery result (no
// error for success); returns the acknowledgement's own failure.
using AsyncAckFn = message::AckFunc;

class Streamed {
 public:
  virtual ~Streamed() = default;
  virtual ConnectionStatuses ConnectionStatus() const = 0;
  // Every transaction taken from it must be acknowledged.
  virtual TransactionQueuePtr TransactionChan() = 0;
  // Stop at once; pending work may be abandoned. Never blocks.
  virtual void TriggerCloseNow() = 0;
  // Stop reading new data, finish what is in flight, then close the queue. Never blocks.
  virtual void TriggerStopConsuming() = 0;
  // Until fully stopped (no error) or ctx ends (its error).
  virtual vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) = 0;
};
using StreamedPtr = std::shared_ptr<Streamed>;

struct ReadResult {
  message::Batch batch;
  AsyncAckFn ack;
};

class Async {
 public:
  virtual ~Async() = default;
  // Called once, after the last read.
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  // Before the first read and after a read reported ErrNotConnected; an ErrBackOff sets the wait
  // before the next attempt.
  virtual vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) = 0;
  // ErrNotConnected asks for a reconnection, ErrTypeClosed ends the input, ErrTimeout and the
  // context's end are retried after the read back-off.
  virtual vt::core::Task<vt::core::Result<ReadResult>> ReadBatch(vt::core::Context ctx) = 0;
  // The read ReadBatch would give, when it is there without waiting; nothing otherwise, and then
  // ReadBatch gives it. For layers whose reads mostly complete in the call, so that such a read
  // costs no coroutine of its own.
  virtual std::optional<vt::core::Result<ReadResult>> ReadBatchNow(const vt::core::Context& ctx) {
    (void)ctx;
    return std::nullopt;
  }
  // Set once the source has nothing new to give while reads still return re-deliveries. A
  // reader that simply ends with ErrTypeClosed keeps this default, which is never set.
  virtual vt::core::Event InputEnded() const { return vt::core::Event(); }
};
using AsyncPtr = std::shared_ptr<Async>;

}  // namespace morva::component::input
