#pragma once

// The runtime's batch of a plug-in call's messages: for a mapping or an interpolation that reads
// them during the call, and for the results a call gives back.

#include "morva/internal/message/batch.h"
#include "morva/internal/value/scratch_lease.h"
#include "morva/public/service/message.h"

namespace morva::pub::service {

struct LeasedBatch {
  message::Batch batch;
  bool in_use = false;
  // Lets go of the messages, so that the thread's batch keeps none of them past the call.
  void Clear();
};

// This thread's batch filled with the messages (so that a call allocates nothing for it, however
// often it is made), emptied again when the lease ends; a batch of the lease's own for a call made
// from inside another on this thread.
class BatchLease {
 public:
  explicit BatchLease(const MessageBatch& b);
  explicit BatchLease(const Message& m);
  BatchLease(const BatchLease&) = delete;
  BatchLease& operator=(const BatchLease&) = delete;

  message::Batch& operator*() { return (*lease_).batch; }

 private:
  value::ScratchLease<LeasedBatch> lease_;
};

// TakeBatch (impl.h) into the room of a batch of as many messages, whose slots the parts replace
// (a call's results going back in the batch it was given); into a new batch when the sizes
// differ.
message::Batch TakeBatchInto(MessageBatch&& b, message::Batch&& room);

}  // namespace morva::pub::service
