#pragma once

// The output batcher: a streamed output that gathers the messages of incoming transactions into
// batches by a batch policy, writes each batch as one transaction to the output it wraps, and
// answers every incoming transaction with the part of the batch's result that concerns its own
// messages. A transaction's messages always travel in one batch.

#include <atomic>
#include <memory>

#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/xsync/weighted.h"

namespace morva::component::output::batcher {

class Impl final : public Streamed, public std::enable_shared_from_this<Impl> {
 public:
  // Nothing starts before Consume. The period timer runs on clock.
  static std::shared_ptr<Impl> New(std::unique_ptr<batch::policy::Batcher> policy,
                                   StreamedPtr child,
                                   vt::core::Clock& clock = vt::core::SystemClock());

  ConnectionStatuses ConnectionStatus() const override { return child_->ConnectionStatus(); }
  vt::core::Error Consume(TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { sig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  class Period;
  Impl() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<Impl> self);

  std::unique_ptr<batch::policy::Batcher> policy_;
  StreamedPtr child_;
  vt::core::Clock* clock_ = &vt::core::SystemClock();
  TransactionQueuePtr messages_in_;
  TransactionQueuePtr messages_out_ = std::make_shared<TransactionQueue>(0);
  std::atomic<bool> started_{false};
  shutdown::Signaller sig_;
  // Shared with the acknowledgement tasks, which a forced stop may leave running.
  std::shared_ptr<vt::xsync::WaitGroup> acks_ = std::make_shared<vt::xsync::WaitGroup>();
};

// The child itself when the policy would change nothing (Config::IsNoop); otherwise an output
// batcher over it. A policy that cannot be built fails with "failed to construct batch policy:
// <cause>". deps carries the policy's processors, already built.
vt::core::Result<StreamedPtr> NewFromConfig(const batch::policy::Config& conf, StreamedPtr child,
                                            batch::policy::Deps deps);

}  // namespace morva::component::output::batcher
