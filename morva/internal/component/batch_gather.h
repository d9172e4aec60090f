#pragma once

// What a batching layer does with a transaction that does not fill its batch: the transaction is
// tracked (its messages tagged, its acknowledgement kept) and its messages join the policy's. The
// layer's input queue runs it while the layer's loop waits for its next transaction
// (Channel::Receiver::SetStep), so that such a transaction neither resumes nor suspends the loop;
// one that fills the batch is taken and its flush left to the loop, and while every transaction
// is to flush at once (stopping, or past the input's end) the loop takes them itself.

#include <utility>
#include <vector>

#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/transaction/tracked.h"

namespace morva::component {

struct BatchGather final : TransactionQueue::InlineStep {
  using Stepped = TransactionQueue::Stepped;
  explicit BatchGather(batch::policy::Batcher& b) : batcher(b) {}

  // Adds the transaction: true when the policy asks for a flush.
  bool Add(message::Transaction&& t) {
    pending.push_back(transaction::NewTracked(std::move(t)));
    bool flush = false;
    message::Batch& tagged = pending.back().Message();
    for (size_t i = 0; i < tagged.Len(); ++i) {
      if (batcher.Add(tagged.Get(static_cast<int64_t>(i)))) flush = true;
    }
    return flush;
  }

  Stepped Run(message::Transaction& item) override {
    if (flush_each) return Stepped::kDeclined;
    return Add(std::move(item)) ? Stepped::kResume : Stepped::kDone;
  }

  batch::policy::Batcher& batcher;
  // The transactions whose messages the policy holds, in the order they came.
  std::vector<transaction::Tracked> pending;
  // Set by the loop before it waits: every transaction is to flush at once.
  bool flush_each = false;
};

}  // namespace morva::component
