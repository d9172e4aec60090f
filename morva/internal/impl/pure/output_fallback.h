#pragma once

// The `fallback` output: an ordered list of tier outputs. Each batch goes to the first tier; when
// a tier fails, the batch (or only the messages the failure names) goes to the next tier with
// the failure's text in the metadata key `fallback_error`, until a tier delivers it or the last
// one fails.

#include <memory>
#include <mutex>
#include <vector>

#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/impl/pure/compose.h"
#include "morva/internal/message/sort_group.h"
#include "morva/internal/shutdown/signaller.h"

namespace morva::impl::pure {

docs::ComponentSpec FallbackOutputSpec();

class fallbackBroker final : public component::output::Streamed,
                             public std::enable_shared_from_this<fallbackBroker> {
 public:
  // Starts every tier on its own queue; the first refusal is returned.
  static vt::core::Result<std::shared_ptr<fallbackBroker>> New(
      std::vector<component::output::StreamedPtr> outputs);

  component::ConnectionStatuses ConnectionStatus() const override {
    return ConcatStatuses(outputs_);
  }
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  struct Tiered;
  fallbackBroker() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<fallbackBroker> self,
                                   component::TransactionQueuePtr in);
  static message::Transaction ForTier(std::shared_ptr<fallbackBroker> self,
                                      std::shared_ptr<Tiered> st, message::Batch b);
  static vt::core::Task<vt::core::Error> OnResult(std::shared_ptr<fallbackBroker> self,
                                                  std::shared_ptr<Tiered> st, vt::core::Context ctx,
                                                  vt::core::Error err);

  std::vector<component::TransactionQueuePtr> outputTSChans_;
  std::vector<component::output::StreamedPtr> outputs_;
  shutdown::Signaller shutSig_;
  vt::core::Context stopCtx_;  // ends at the soft stop
  vt::core::CancelFunc releaseStopCtx_;
  PendingAcks pending_;
  std::mutex mu_;
  component::TransactionQueuePtr transactions_;  // guarded by mu_
};

// The batch the next tier receives after `err`: only the messages a batch error names (each once,
// in its order), retagged, or else the whole batch; each with `fallback_error` set to the text of
// its failure. `batch` and `group` become the new tier batch and its group when narrowed.
message::Batch FallbackNextBatch(message::Batch& batch, message::SortGroup& group,
                                 const vt::core::Error& err);

}  // namespace morva::impl::pure
