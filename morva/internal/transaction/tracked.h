#pragma once

// A batch merged with others into a larger batch keeps its own acknowledgement: Tracked tags it
// with a sort group and turns the larger batch's result back into the result of this one.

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

 private:
  Tracked(std::pair<message::SortGroup, message::Batch> tagged, message::AckFunc ack);
  vt::core::Error Resolve(const vt::core::Error& err);

  message::Batch msg_;
  message::SortGroup group_;
  message::AckFunc ack_;
};

inline Tracked NewTracked(message::Batch b, message::AckFunc ack) {
  return Tracked(std::move(b), std::move(ack));
}

}  // namespace morva::transaction
