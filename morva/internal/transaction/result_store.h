#pragma once

// Result stores collect, in the context of a batch, the batches that a request-response input
// sends back as its response.

#include <memory>
#include <shared_mutex>
#include <vector>

#include "morva/internal/message/batch.h"
#include "pkg/core/error.h"

namespace morva::transaction {

// "result store not found within batch context"
const vt::core::Error& ErrNoStore();

// Any number of tasks may Add, Get and Clear at once.
class ResultStore {
 public:
  virtual ~ResultStore() = default;
  // Stores a deep copy of the batch with background contexts, so that neither the sender's
  // context nor its later changes reach what is stored.
  virtual void Add(const message::Batch& b) = 0;
  // The batches stored so far; a list of its own, which later Adds do not change.
  virtual std::vector<message::Batch> Get() const = 0;
  virtual void Clear() = 0;
};

std::shared_ptr<ResultStore> NewResultStore();

// A handle on the same message whose context holds the store.
message::Part AddResultStoreMsg(const message::Part& p, std::shared_ptr<ResultStore> store);
// Replaces every message of the batch, in place, by AddResultStoreMsg's handle (empty slots stay
// empty).
void AddResultStore(message::Batch& b, const std::shared_ptr<ResultStore>& store);
// Adds the batch to the store found in its first message's context, or fails with ErrNoStore.
vt::core::Error SetAsResponse(message::Batch& b);

}  // namespace morva::transaction
