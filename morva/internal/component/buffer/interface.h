#pragma once

// Buffers: the storage shape buffer components implement, and the buffer layer of a stream.

#include <memory>
#include <optional>

#include "morva/internal/component/input/interface.h"

namespace morva::component::buffer {

// Acknowledges the upstream transaction of a stored batch, or reports the downstream's result
// for a batch read.
using AckFunc = message::AckFunc;

struct ReadResult {
  message::Batch batch;
  AckFunc ack;
};

class ReaderWriter {
 public:
  virtual ~ReaderWriter() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  // The upstream queue has closed; once drained, Read gives ErrTypeClosed.
  virtual void EndOfInput() = 0;
  virtual vt::core::Task<vt::core::Result<ReadResult>> Read(vt::core::Context ctx) = 0;
  // Stores the batch with the function that acknowledges its upstream transaction; the buffer
  // decides when to call it.
  virtual vt::core::Task<vt::core::Error> Write(vt::core::Context ctx, message::Batch batch,
                                                AckFunc ack) = 0;
  // Whether a Write that succeeds has stored its batch by the time it returns, and asks nothing
  // more of its upstream transaction than to be acknowledged then: the caller may then pass no
  // function (a null AckFunc, which such a buffer does not call) and acknowledge the transaction
  // itself once Write has succeeded, or nack it with the error Write gave.
  virtual bool StoresOnWrite() const { return false; }
  // For a buffer that stores on write: stores the batch when that needs no wait (there is room
  // and the buffer is open), true then with the batch moved from, as a Write that succeeded
  // without a function. False leaves the batch as it was, for Write. Costs no coroutine.
  virtual bool WriteNow(message::Batch& batch) {
    (void)batch;
    return false;
  }
  // What Read would give when it is there without waiting; nothing otherwise (then Read, which
  // also gives the errors and the end). Costs no coroutine.
  virtual std::optional<vt::core::Result<ReadResult>> ReadNow() { return std::nullopt; }
};
using ReaderWriterPtr = std::shared_ptr<ReaderWriter>;

class Streamed {
 public:
  virtual ~Streamed() = default;
  virtual vt::core::Error Consume(TransactionQueuePtr queue) = 0;
  virtual TransactionQueuePtr TransactionChan() = 0;
  virtual void TriggerCloseNow() = 0;
  virtual void TriggerStopConsuming() = 0;
  virtual vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) = 0;
};
using StreamedPtr = std::shared_ptr<Streamed>;

}  // namespace morva::component::buffer
