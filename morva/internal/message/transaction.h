#pragma once

// A transaction pairs a batch with the one way its delivery result goes back to whoever sent
// it: a function, or a queue that the sender reads.

#include <functional>
#include <memory>

#include "morva/internal/message/ack_func.h"
#include "morva/internal/message/batch.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/xsync/channel.h"

namespace morva::message {

// AckFunc (ack_func.h) reports a delivery result (no error for success); the returned error is
// the report's own failure. Acknowledgements wait as coroutines, never on a thread.

// NoopAck (ack_func.h) is the acknowledgement with nothing to do.

// The queue a queue-backed transaction reports to.
using ResponseQueue = vt::xsync::Channel<vt::core::Error>;

class Transaction {
  // First: the acknowledgement's storage is aligned to 16 bytes, and the payload and the context
  // after it fill the record without padding (a transaction is held for every write in flight).
  AckFunc fn_;  // a queue-backed transaction's sends on its queue

 public:
  Transaction(Batch payload, std::shared_ptr<ResponseQueue> queue);
  Transaction(Batch payload, AckFunc fn);

  // The messages.
  Batch Payload;

  const vt::core::Context& Context() const { return ctx_; }
  // A copy carrying another context; this transaction is unchanged.
  Transaction WithContext(vt::core::Context ctx) const;
  // A new transaction over payload, with the background context, whose acknowledgement is this
  // transaction's own (moved: this one is left with neither payload nor acknowledgement).
  Transaction Forward(Batch payload) &&;

  // Reports err: through the function when there is one (returning what it returns), else by
  // sending it on the queue, waiting until the queue takes it or ctx ends (then ctx's error, and
  // the result is lost). Calling it twice reports twice.
  vt::core::Task<vt::core::Error> Ack(vt::core::Context ctx, vt::core::Error err) const&;
  // The same for a last report: the acknowledgement moves into the report instead of being
  // copied, and this transaction is left without one.
  vt::core::Task<vt::core::Error> Ack(vt::core::Context ctx, vt::core::Error err) &&;
  // The last report, for a caller that awaits it at once: its result without a task when the
  // acknowledgement needs no wait (AckFunc::Start), else the task to await.
  AckStart StartAck(const vt::core::Context& ctx, vt::core::Error err) &&;
  // The acknowledgement itself, moved out for a layer that keeps it apart from the payload
  // (this transaction is left without one). Calling it reports as a last Ack would; for a
  // transaction without one it reports that none is left.
  AckFunc TakeAck() &&;

 private:
  vt::core::Context ctx_;
};

inline Transaction NewTransaction(Batch payload, std::shared_ptr<ResponseQueue> queue) {
  return Transaction(std::move(payload), std::move(queue));
}
inline Transaction NewTransactionFunc(Batch payload, AckFunc fn) {
  return Transaction(std::move(payload), std::move(fn));
}

}  // namespace morva::message
