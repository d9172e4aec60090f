#pragma once

// Gathers the transactions that reach an output with one write in flight while that write is
// busy, and hands them to it as one batch, in the order they arrived. A lone transaction goes
// out at once, so nothing waits for company; under load one write carries many messages, which
// turns a hop to the blocking pool (or a system call) per message into one per write. Every
// transaction is answered with the result of the write that carried it, and only once that
// write has completed; when the write failed for some of its messages only, the transactions
// those came from fail, each with an error naming its own messages.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "morva/internal/codec/writer.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/result.h"
#include "pkg/xsync/weighted.h"

namespace morva::impl::io {

class Coalescer final : public component::output::Streamed,
                        public std::enable_shared_from_this<Coalescer> {
 public:
  // The most messages gathered (waiting and being written) at a time; the upstream waits when
  // they are all taken.
  static constexpr size_t kDefaultMaxMessages = 4096;

  // child writes one batch at a time (an async writer with one write in flight); it receives
  // the gathered batches. Nothing starts before Consume.
  static std::shared_ptr<Coalescer> New(component::output::StreamedPtr child,
                                        size_t max_messages = kDefaultMaxMessages);

  component::ConnectionStatuses ConnectionStatus() const override {
    return child_->ConnectionStatus();
  }
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { sig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  // Transactions in arrival order, and the room they took (the sum of their weights).
  struct Group {
    std::vector<message::Transaction> txs;
    int64_t weight = 0;
    void Add(message::Transaction t, int64_t w) {
      txs.push_back(std::move(t));
      weight += w;
    }
  };
  explicit Coalescer(size_t max_messages) : max_(static_cast<int64_t>(max_messages)), room_(max_) {}
  static vt::core::Task<void> Loop(std::shared_ptr<Coalescer> self);
  struct Gather;
  // Hands a group to the child, with nothing else of this layer's in flight; what the closed
  // child refuses fails, and the next group gathered meanwhile goes in its place.
  static vt::core::Task<void> Dispatch(std::shared_ptr<Coalescer> self, Group group);
  // The child's result for a group: answers its transactions, then hands over the next group.
  static vt::core::Task<vt::core::Error> Answer(std::shared_ptr<Coalescer> self,
                                                std::shared_ptr<Group> group, vt::core::Context ctx,
                                                vt::core::Error result);

  component::output::StreamedPtr child_;
  component::TransactionQueuePtr in_;
  // Room for the one group in flight, so that handing it over never waits: the child takes it
  // from there when its last write is done.
  component::TransactionQueuePtr out_ = std::make_shared<component::TransactionQueue>(1);
  std::atomic<bool> started_{false};
  shutdown::Signaller sig_;
  const int64_t max_;
  // The room a transaction takes: a unit for each of its messages, at least one and at most half
  // the limit.
  int64_t Weight(const message::Transaction& t) const;

  // One unit per message of the transactions taken and not yet answered, and the units the loop
  // has taken ahead for the transactions it receives next.
  vt::xsync::WeightedSemaphore room_;
  std::mutex mu_;
  // Guarded by mu_: gathered while a group is in flight. It takes over the storage of the group
  // last answered, so that gathering does not grow a new vector for every write.
  Group pending_;
  bool busy_ = false;  // guarded by mu_: a group is in flight
};

// What one write of a gathered batch carries at most, about: a sink writes the batch in pieces
// of this size, so that its copy of the bytes stays small however much gathered.
inline constexpr size_t kGatheredWriteBytes = 1 << 20;

// Appends the messages of `batch` from index `from` on, each followed by its codec suffix when
// one is due, to `out` until it holds kGatheredWriteBytes or more (a message is never split);
// the index of the first message not appended, or an error when memory runs out or a message's
// structured value cannot be serialised.
vt::core::Result<size_t> AppendFramed(const message::Batch& batch, size_t from,
                                      const codec::SuffixFn& suffix, std::string& out);

}  // namespace morva::impl::io
