#pragma once

// The indefinite-retry layer in front of one output: every batch the output fails is sent again
// after an exponential back-off until it is delivered or the back-off gives up, and while any
// batch is being retried no new batch is taken. The `retry` output offers the layer with a
// configurable back-off; brokers and the switch output wrap their children in it with the
// default one.

#include <atomic>
#include <memory>
#include <mutex>

#include "morva/internal/component/component.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/impl/pure/compose.h"
#include "morva/internal/retries/retries.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec RetryOutputSpec();

// The base of the waits, followed beside the back-off itself so that reaching the longest wait
// can be reported.
struct RetryShape {
  vt::core::Duration initial = std::chrono::milliseconds(500);
  vt::core::Duration max = std::chrono::seconds(3);
};

class indefiniteRetry final : public component::output::Streamed,
                              public std::enable_shared_from_this<indefiniteRetry> {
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
  friend std::shared_ptr<indefiniteRetry> newIndefiniteRetry(component::ObservabilityPtr,
                                                             retries::BackOffCtor, RetryShape,
                                                             component::output::StreamedPtr,
                                                             vt::core::Clock&);
  struct Attempt;
  indefiniteRetry() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<indefiniteRetry> self,
                                   component::TransactionQueuePtr in);
  // Hands the child a fresh copy of the batch; false once the hard stop came first.
  static vt::core::Task<bool> Send(std::shared_ptr<indefiniteRetry> self,
                                   std::shared_ptr<Attempt> a);
  static vt::core::Task<vt::core::Error> OnResult(std::shared_ptr<indefiniteRetry> self,
                                                  std::shared_ptr<Attempt> a, vt::core::Error err);
  static vt::core::Task<void> RetryAfter(std::shared_ptr<indefiniteRetry> self,
                                         std::shared_ptr<Attempt> a, vt::core::Duration wait);
  void Finish(const Attempt& a);

  component::output::StreamedPtr wrapped_;
  retries::BackOffCtor backoffCtor_;
  RetryShape shape_;
  vt::core::Clock* clock_ = nullptr;
  log::ModularPtr log_;
  component::metrics::StatCounterPtr retries_;
  std::mutex mu_;
  component::TransactionQueuePtr transactionsIn_;  // guarded by mu_
  component::TransactionQueuePtr transactionsOut_ =
      std::make_shared<component::TransactionQueue>(0);
  shutdown::Signaller shutSig_;
  vt::core::Context hardCtx_;
  vt::core::CancelFunc releaseHardCtx_;
  PendingAcks pending_;
  InFlight errorLoop_;  // transactions being retried
};

// The layer over `wrapped` (not started until Consume); no constructor means the default
// back-off (500 ms growing by 1.5 to 3 s, no limits) on `clock`.
std::shared_ptr<indefiniteRetry> newIndefiniteRetry(component::ObservabilityPtr obs,
                                                    retries::BackOffCtor ctor, RetryShape shape,
                                                    component::output::StreamedPtr wrapped,
                                                    vt::core::Clock& clock);
inline std::shared_ptr<indefiniteRetry> newIndefiniteRetry(
    component::ObservabilityPtr obs, component::output::StreamedPtr wrapped,
    vt::core::Clock& clock = vt::core::SystemClock()) {
  return newIndefiniteRetry(std::move(obs), nullptr, RetryShape(), std::move(wrapped), clock);
}

// `retry`: the child built by the caller, the back-off from `max_retries` and `backoff`.
vt::core::Result<component::output::StreamedPtr> retryOutputFromConfig(
    const docs::ParsedConfig& conf, component::ObservabilityPtr obs,
    component::output::StreamedPtr child, vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
