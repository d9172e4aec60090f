#pragma once

// A batch merged with others into a larger batch keeps its own acknowledgement: Tracked tags it
// with a sort group and turns the larger batch's result back into the result of this one.

#include <vector>

#include "morva/internal/message/batch.h"
#include "morva/internal/message/sort_group.h"
#include "morva/internal/message/transaction.h"
#include "pkg/core/error.h"

namespace morva::transaction {

class Tracked {
 public:
  // Tags the batch; merge Message() into the larger batch.
  Tracked(message::Batch b, message::AckFunc ack);

  message::Batch& Message() { return msg_; }

  // Acknowledges this batch with the larger batch's result. A result that is not (and does not
  // wrap) a batch error passes unchanged. Otherwise: the first error recorded for one of this
  // batch's messages; else the batch error's cause when one of them is missing from the errored
  // batch; else success.
  vt::core::Task<vt::core::Error> Ack(vt::core::Context ctx, vt::core::Error err);
  // The same for a caller that awaits at once: the result without a task when the
  // acknowledgement needs no wait (AckFunc::Start). This object outlives the task.
  message::AckStart StartAck(const vt::core::Context& ctx, const vt::core::Error& err);

 private:
  vt::core::Error Resolve(const vt::core::Error& err);

  message::Batch msg_;
  message::SortGroup group_;
  message::AckFunc ack_;
};

inline Tracked NewTracked(message::Batch b, message::AckFunc ack) {
  return Tracked(std::move(b), std::move(ack));
}

// Tracks a transaction taken whole: its payload tagged, its own acknowledgement kept.
inline Tracked NewTracked(message::Transaction t) {
  message::Batch payload = std::move(t.Payload);
  return Tracked(std::move(payload), std::move(t).TakeAck());
}

// Acknowledges each of them with the larger batch's result, in order, each answer awaited before
// the next; one that cannot be delivered (its waiter gave up) does not keep the others from
// theirs.
vt::core::Task<void> AckAll(std::vector<Tracked>& tracked, const vt::core::Context& ctx,
                            const vt::core::Error& err);

}  // namespace morva::transaction
