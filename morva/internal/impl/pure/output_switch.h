#pragma once

// The `switch` output: each message of a batch goes to the outputs of the cases whose checks it
// passes (a case without a check passes everything; `continue` lets a message go on to the next
// case). Each case output receives the messages routed to it as one transaction, and the upstream
// transaction is answered once every case output that received something has answered, with
// per-message failures mapped back to the positions of the upstream batch.

#include <memory>
#include <mutex>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/compose.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec SwitchOutputSpec();

// "no switch output conditions were met by message"
const vt::core::Error& ErrSwitchNoConditionMet();

struct SwitchCase {
  component::output::StreamedPtr output;
  tarquish::mapping::ExecutorPtr check;  // none passes every message
  bool continues = false;
};

class switchOutput final : public component::output::Streamed,
                           public std::enable_shared_from_this<switchOutput> {
 public:
  // Starts every case output on its own queue; fails with "attempting to create switch with
  // fewer than 2 cases" or the first refusal.
  static vt::core::Result<std::shared_ptr<switchOutput>> New(std::vector<SwitchCase> cases,
                                                             bool strict, log::ModularPtr log);

  component::ConnectionStatuses ConnectionStatus() const override {
    return ConcatStatuses(outputs_);
  }
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  struct Dispatch;
  switchOutput() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<switchOutput> self,
                                   component::TransactionQueuePtr in);
  // Routes the batch; false ends the loop.
  vt::core::Task<bool> Handle(message::Transaction t);
  // The messages per case, or ErrSwitchNoConditionMet in strict mode.
  vt::core::Result<std::vector<std::vector<message::Part>>> Route(message::Batch& tagged) const;
  static vt::core::Task<vt::core::Error> OnResult(std::shared_ptr<switchOutput> self,
                                                  std::shared_ptr<Dispatch> d, message::Batch given,
                                                  vt::core::Context ctx, vt::core::Error err);

  log::ModularPtr logger_;
  bool strictMode_ = false;
  std::vector<component::TransactionQueuePtr> outputTSChans_;
  std::vector<component::output::StreamedPtr> outputs_;
  std::vector<tarquish::mapping::ExecutorPtr> checks_;
  std::vector<bool> continues_;
  shutdown::Signaller shutSig_;
  vt::core::Context hardCtx_;
  vt::core::CancelFunc releaseHardCtx_;
  PendingAcks pending_;
  std::mutex mu_;
  component::TransactionQueuePtr transactions_;  // guarded by mu_
};

// Builds the case outputs (retried in place with `retry_until_success`, on `clock`) and compiles
// the checks with the handle's mapping environment.
vt::core::Result<component::output::StreamedPtr> switchOutputFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
