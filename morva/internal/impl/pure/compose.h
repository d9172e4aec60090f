#pragma once

// What the composing outputs share: an upstream transaction answered at most once, the set of
// upstream transactions still waiting for their answer (so that the hard stop answers them and a
// closing layer can wait for them), and the closing of owned children.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/impl/pure/output_reject.h"
#include "morva/internal/message/transaction.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace morva::impl::pure {

// "attempting to create broker output type with no outputs"
const vt::core::Error& ErrBrokerNoOutputs();

// An upstream transaction that is answered once: the first Ack reaches it, later ones are
// dropped and answered with success.
class UpstreamOnce {
 public:
  explicit UpstreamOnce(message::Transaction t) : t_(std::move(t)) {}
  // Whether this call claimed the answer (and must give it).
  bool Claim() { return !done_.exchange(true); }
  bool Answered() const { return done_.load(); }
  vt::core::Task<vt::core::Error> Ack(vt::core::Context ctx, vt::core::Error err);
  // The answer of a caller that has claimed it.
  vt::core::Task<vt::core::Error> AckClaimed(vt::core::Context ctx, vt::core::Error err) const;
  const message::Transaction& Transaction() const { return t_; }
  // Moves the payload out, for a holder that keeps the answer long after the messages.
  message::Batch TakePayload() { return std::move(t_.Payload); }

 private:
  message::Transaction t_;
  std::atomic<bool> done_{false};
};
using UpstreamOncePtr = std::shared_ptr<UpstreamOnce>;

// The upstream transactions a layer has taken and not answered yet. Safe from any task.
class PendingAcks {
 public:
  // Registers t; forget it with Done once it is answered.
  UpstreamOncePtr Add(message::Transaction t);
  void Done(const UpstreamOncePtr& u);
  size_t Count() const;
  // Until none is pending (no error) or ctx ends (its error).
  vt::core::Task<vt::core::Error> WaitEmpty(vt::core::Context ctx) const;
  // Answers every pending transaction not answered yet with err (the hard stop: the source
  // delivers them again), each once; later answers of theirs are dropped.
  vt::core::Task<void> FailAll(vt::core::Error err);

 private:
  mutable std::mutex mu_;
  std::unordered_map<const UpstreamOnce*, UpstreamOncePtr> pending_;
  // Made by a waiter while something is pending; set and dropped once nothing is. Guarded by
  // mu_. Most layers never wait, so an answer costs no event.
  mutable std::optional<vt::core::Event> idle_;
};

// Stores `queue` as the one a layer consumes, unless it has one already (ErrAlreadyStarted).
vt::core::Error ClaimStart(std::mutex& mu, component::TransactionQueuePtr& slot,
                           const component::TransactionQueuePtr& queue);

// A count of things in progress that a closing layer waits to see at zero. Safe from any task.
class InFlight {
 public:
  void Inc();
  void Dec();
  int64_t Count() const;
  // Until the count is zero (no error) or ctx ends (its error).
  vt::core::Task<vt::core::Error> WaitZero(vt::core::Context ctx) const;

 private:
  mutable std::mutex mu_;
  int64_t n_ = 0;
  // Made by a waiter while the count is above zero; set and dropped when it returns to zero.
  // Guarded by mu_.
  mutable std::optional<vt::core::Event> zero_;
};

// Starts each output on a new unbuffered queue of its own; the queues in output order, or the
// first refusal (the outputs before it stay started).
vt::core::Result<std::vector<component::TransactionQueuePtr>> ConsumeEach(
    const std::vector<component::output::StreamedPtr>& outs);

// The children's connection statuses, in child order.
component::ConnectionStatuses ConcatStatuses(
    const std::vector<component::output::StreamedPtr>& outs);

// Tells every output to close now, then waits for each in order with ctx; the first error is
// returned and the outputs after it are not waited for.
vt::core::Task<vt::core::Error> closeAllOutputs(vt::core::Context ctx,
                                                std::vector<component::output::StreamedPtr> outs);

}  // namespace morva::impl::pure
