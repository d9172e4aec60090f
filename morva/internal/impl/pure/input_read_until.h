#pragma once

// The `read_until` input: reads a child input until a message passes a check (that message is
// delivered, marked `morva_read_until` = "final", and the input closes) or no message arrives
// for an idle time. A child that ends by itself ends the input too, unless `restart_input` asks
// for a new child, built after a short back-off.

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec ReadUntilInputSpec();

using InputCtor = std::function<vt::core::Result<component::input::StreamedPtr>()>;

class readUntilInput final : public component::input::Streamed {
 public:
  // Builds the first child at once; fails with its error, "failed to parse check query: %w",
  // "failed to parse idle_timeout string: %v" or "it is required to set either check or
  // idle_timeout".
  static vt::core::Result<std::shared_ptr<readUntilInput>> New(InputCtor ctor,
                                                               tarquish::mapping::ExecutorPtr check,
                                                               vt::core::Duration idleTimeout,
                                                               bool restart, log::ModularPtr log,
                                                               vt::core::Clock& clock);

  component::ConnectionStatuses ConnectionStatus() const override;
  component::TransactionQueuePtr TransactionChan() override { return transactions_; }
  void TriggerStopConsuming() override { shutSig_.TriggerSoftStop(); }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  readUntilInput() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<readUntilInput> self);
  component::input::StreamedPtr Current() const;
  void SetCurrent(component::input::StreamedPtr in);
  // Whether the check passes on the batch's first message; failures count as not passing.
  bool Passes(message::Batch& b) const;
  // Delivers the final transaction; whether reading ends (delivered, or the soft stop).
  vt::core::Task<bool> DeliverFinal(const vt::core::Context& soft, message::Transaction t);

  bool restart_ = false;
  mutable std::mutex mu_;
  component::input::StreamedPtr wrappedInputLocked_;  // guarded by mu_
  tarquish::mapping::ExecutorPtr check_;
  vt::core::Duration idleTimeout_{-1};
  InputCtor wrappedCtor_;
  log::ModularPtr log_;
  vt::core::Clock* clock_ = nullptr;
  component::TransactionQueuePtr transactions_ = std::make_shared<component::TransactionQueue>(0);
  shutdown::Signaller shutSig_;
};

vt::core::Result<component::input::StreamedPtr> newReadUntilInputFromParsed(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr,
    vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::pure
