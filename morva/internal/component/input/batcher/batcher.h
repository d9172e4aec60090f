#pragma once

// The input batcher: collects the messages of a child input's transactions into batches by a
// batch policy, hands each batch on as one transaction, and acknowledges every child transaction
// with the part of the batch's result that concerns its own messages.

#include <memory>
#include <vector>

#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/internal/transaction/tracked.h"
#include "pkg/xsync/weighted.h"

namespace morva::component::input::batcher {

class Impl final : public Streamed {
 public:
  // Starts reading the child at once. The period is measured on clock.
  static std::shared_ptr<Impl> New(std::unique_ptr<batch::policy::Batcher> policy,
                                   StreamedPtr child, log::ModularPtr log,
                                   vt::core::Clock& clock = vt::core::SystemClock());

  ConnectionStatuses ConnectionStatus() const override { return child_->ConnectionStatus(); }
  TransactionQueuePtr TransactionChan() override { return messagesOut_; }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  // What is pending is flushed now; the child stops reading.
  void TriggerStopConsuming() override;
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  using Pending = std::vector<transaction::Tracked>;
  Impl() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<Impl> self);
  vt::core::Task<void> Flush(std::shared_ptr<Impl> self, const vt::core::Context& now_ctx,
                             Pending& pending);
  static vt::core::Task<void> AckTask(std::shared_ptr<Impl> self,
                                      std::shared_ptr<message::ResponseQueue> results,
                                      Pending pending, vt::core::Context now_ctx);

  log::ModularPtr log_;
  StreamedPtr child_;
  std::unique_ptr<batch::policy::Batcher> batcher_;
  vt::core::Clock* clock_ = &vt::core::SystemClock();
  TransactionQueuePtr messagesOut_ = std::make_shared<TransactionQueue>(0);
  shutdown::Signaller shutSig_;
  vt::xsync::WaitGroup acks_;
};

}  // namespace morva::component::input::batcher
