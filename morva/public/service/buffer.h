#pragma once

// Buffers written as plug-ins: they store the batches a stream's input produced and hand them
// out again to its pipelines, acknowledging the input's transactions when they decide.

#include "morva/public/service/component.h"

namespace morva::pub::service {

class BatchBuffer {
 public:
  virtual ~BatchBuffer() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  // No more writes will come; once drained, ReadBatch returns ErrEndOfBuffer.
  virtual void EndOfInput() = 0;
  // The next stored batch with the function that reports its downstream result; the context's
  // error when it ends while waiting.
  virtual vt::core::Task<vt::core::Result<BatchReadResult>> ReadBatch(vt::core::Context ctx) = 0;
  // Stores the batch; ack reports the outcome for the upstream transaction exactly once,
  // whenever the buffer decides. An error means the batch was not taken (ack is not called).
  virtual vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, MessageBatch b,
                                                     AckFunc ack) = 0;
};

}  // namespace morva::pub::service
