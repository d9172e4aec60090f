#pragma once

// The `drop_on` output: writes to a child output and turns some of the child's failures into
// deliveries, dropping the message instead of nacking it: any error, an error whose text matches
// one of a list of patterns, or back pressure (the child taking longer than a set time to take
// and deliver a message).

#include <memory>
#include <mutex>
#include <vector>

#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/clock.h"

namespace re2 {
class RE2;
}

namespace morva::impl::pure {

docs::ComponentSpec DropOnOutputSpec();

class dropOnWriter final : public component::output::Streamed,
                           public std::enable_shared_from_this<dropOnWriter> {
 public:
  component::ConnectionStatuses ConnectionStatus() const override {
    return wrapped_->ConnectionStatus();
  }
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  friend vt::core::Result<std::shared_ptr<dropOnWriter>> newDropOnWriter(
      const docs::ParsedConfig&, component::output::StreamedPtr, log::ModularPtr, vt::core::Clock&);
  dropOnWriter() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<dropOnWriter> self,
                                   component::TransactionQueuePtr in);
  // The child's result for the batch, the back-pressure error when it is too slow, or none of
  // either at the hard stop (false).
  vt::core::Task<std::pair<bool, vt::core::Error>> Deliver(const message::Batch& b);
  vt::core::Error Outcome(vt::core::Error err) const;

  log::ModularPtr log_;
  bool onError_ = false;
  std::vector<std::shared_ptr<re2::RE2>> onErrorMatches_;
  vt::core::Duration onBackpressure_{0};
  bool backPressured_ = false;  // the loop's own
  component::output::StreamedPtr wrapped_;
  vt::core::Clock* clock_ = nullptr;
  std::mutex mu_;
  component::TransactionQueuePtr transactionsIn_;  // guarded by mu_
  component::TransactionQueuePtr transactionsOut_ =
      std::make_shared<component::TransactionQueue>(0);
  shutdown::Signaller shutSig_;
  vt::core::Context hardCtx_;
  vt::core::CancelFunc releaseHardCtx_;
};

// Reads and checks the fields; the child (built by the caller from `output`) is not started
// until Consume. Back-pressure deadlines run on `clock`.
vt::core::Result<std::shared_ptr<dropOnWriter>> newDropOnWriter(
    const docs::ParsedConfig& conf, component::output::StreamedPtr child, log::ModularPtr log,
    vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
