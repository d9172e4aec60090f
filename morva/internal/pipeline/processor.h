#pragma once

// The single-thread processing layer: takes transactions from its input queue, runs the
// processors over each one's batch and sends every resulting batch downstream as a new
// transaction. One result carries the incoming acknowledgement through unchanged; several are
// sent as copies whose results are merged into one result for the incoming batch, indexed by
// its own messages, before the incoming transaction is acknowledged.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/message/sort_group.h"
#include "morva/internal/shutdown/signaller.h"

namespace morva::pipeline {

class Processor final : public component::processor::Pipeline,
                        public std::enable_shared_from_this<Processor> {
 public:
  // Nothing runs until Consume.
  static std::shared_ptr<Processor> New(std::vector<component::processor::V1Ptr> procs);
  // A worker of a pool: sends its results straight into the pool's queue, which the pool closes
  // once every worker has stopped, and reports the input's end through ended instead of
  // announcing it on that queue. The workers share their processors, so only the last of them
  // to stop closes them: users counts the workers still running.
  static std::shared_ptr<Processor> NewWorker(std::vector<component::processor::V1Ptr> procs,
                                              component::TransactionQueuePtr out,
                                              std::function<void()> ended,
                                              std::shared_ptr<std::atomic<int64_t>> users);

  // Closes the processors in order, stopping at the first that fails.
  static vt::core::Task<void> CloseProcessors(
      vt::core::Context ctx, const std::vector<component::processor::V1Ptr>& procs);

  // ErrAlreadyStarted on a second call.
  vt::core::Error Consume(component::TransactionQueuePtr in) override;
  component::TransactionQueuePtr TransactionChan() override { return messagesOut_; }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  Processor() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<Processor> self,
                                   component::TransactionQueuePtr in);
  // What a transaction's dispatch keeps besides its result: the tags of a batch of several
  // messages, else the one message, for a split's merged result.
  struct Dispatched {
    std::optional<message::SortGroup> group;
    message::Batch tagged;  // with several messages only
    std::optional<message::Part> single;
  };
  // Starts the processors over the transaction's batch, which moves out of it.
  component::processor::BatchStart StartRun(const vt::core::Context& now_ctx,
                                            message::Transaction& tran, Dispatched& d);
  // The loop's work on one transaction, as far as it goes without waiting; see processor.cc.
  struct Work;

  std::vector<component::processor::V1Ptr> msgProcessors_;
  component::TransactionQueuePtr messagesOut_;
  std::function<void()> ended_;                  // a pool's worker only
  std::shared_ptr<std::atomic<int64_t>> users_;  // a pool's worker only
  std::mutex mu_;
  component::TransactionQueuePtr messagesIn_;  // guarded by mu_
  shutdown::Signaller shutSig_;
};

inline std::shared_ptr<Processor> NewProcessor(std::vector<component::processor::V1Ptr> procs) {
  return Processor::New(std::move(procs));
}

}  // namespace morva::pipeline
