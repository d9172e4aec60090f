#pragma once

// Outputs: the streamed layer a stream writes transactions to, the synchronous form output
// resources are offered in, and the asynchronous sink shape connectors implement.

#include <memory>
#include <optional>

#include "morva/internal/component/input/interface.h"

namespace morva::component::output {

class Streamed {
 public:
  virtual ~Streamed() = default;
  virtual ConnectionStatuses ConnectionStatus() const = 0;
  // Starts consuming; a second call fails with ErrAlreadyStarted and leaves the first running.
  // The output stops once the queue is closed and everything taken from it is acknowledged.
  virtual vt::core::Error Consume(TransactionQueuePtr queue) = 0;
  virtual void TriggerCloseNow() = 0;
  virtual vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) = 0;
};
using StreamedPtr = std::shared_ptr<Streamed>;

class Sync {
 public:
  virtual ~Sync() = default;
  virtual ConnectionStatuses ConnectionStatus() const = 0;
  virtual void TriggerCloseNow() = 0;
  virtual void TriggerStopConsuming() = 0;
  virtual vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) = 0;
  // Hands one transaction over (ErrTimeout when ctx ends first); delivery is reported through
  // the transaction's acknowledgement.
  virtual vt::core::Task<vt::core::Error> WriteTransaction(vt::core::Context ctx,
                                                           message::Transaction t) = 0;
};
using SyncPtr = std::shared_ptr<Sync>;

class AsyncSink {
 public:
  virtual ~AsyncSink() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) = 0;
  // ErrNotConnected asks for a reconnection; any other error fails the batch.
  virtual vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx,
                                                     message::Batch batch) = 0;
  // A write that is done as it is called, without a task or a copy of the batch: its result, or
  // nothing when the write is to go through WriteBatch. A sink whose writes never wait answers
  // here; the writer asks it first.
  virtual std::optional<vt::core::Error> WriteBatchNow(const vt::core::Context& ctx,
                                                       const message::Batch& batch) {
    (void)ctx;
    (void)batch;
    return std::nullopt;
  }
};
using AsyncSinkPtr = std::shared_ptr<AsyncSink>;

}  // namespace morva::component::output
