#pragma once

// Outputs that decide a batch's fate without delivering it anywhere, or deliver only part of it:
// `reject` fails every batch with a message interpolated from its first message, `drop`
// acknowledges every batch as delivered and writes nothing, and `reject_errored` rejects the
// messages that carry a processing error and writes the others to a child output, answering
// each incoming transaction message by message.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "morva/internal/component/output/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/shutdown/signaller.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"

namespace morva::impl::pure {

// The documentation of a stable component of the category "Utility" whose fields are `config`.
docs::ComponentSpec UtilitySpec(std::string_view type, std::string name, std::string summary,
                                std::string description, docs::FieldSpec config);

docs::ComponentSpec RejectOutputSpec();
docs::ComponentSpec RejectErroredOutputSpec();
docs::ComponentSpec DropOutputSpec();

class rejectWriter final : public component::output::AsyncSink {
 public:
  rejectWriter(tarquish::field::ExpressionPtr expr, log::ModularPtr log)
      : errExpr_(std::move(expr)), log_(std::move(log)) {}
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  // Fails with the message resolved against the batch's first message.
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, message::Batch batch) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;

 private:
  tarquish::field::ExpressionPtr errExpr_;
  log::ModularPtr log_;
};

// Fails with "an error message must be provided in order to provide context for the rejection"
// for an empty text, or "failed to parse error expression: %w".
vt::core::Result<std::shared_ptr<rejectWriter>> newRejectWriter(const std::string& text,
                                                                const tarquish::Environment& env,
                                                                log::ModularPtr log);

class dropWriter final : public component::output::AsyncSink {
 public:
  vt::core::Task<vt::core::Error> Connect(vt::core::Context ctx) override;
  vt::core::Task<vt::core::Error> WriteBatch(vt::core::Context ctx, message::Batch batch) override;
  // Every write succeeds at once.
  std::optional<vt::core::Error> WriteBatchNow(const vt::core::Context& ctx,
                                               const message::Batch& batch) override;
  vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) override;
};

// `reject` and `drop` in the asynchronous writer with one write in flight.
vt::core::Result<component::output::StreamedPtr> NewRejectOutput(const docs::ParsedConfig& conf,
                                                                 component::ObservabilityPtr obs,
                                                                 const tarquish::Environment& env);
vt::core::Result<component::output::StreamedPtr> NewDropOutput(const docs::ParsedConfig& conf,
                                                               component::ObservabilityPtr obs);

class rejectErroredBroker final : public component::output::Streamed,
                                  public std::enable_shared_from_this<rejectErroredBroker> {
 public:
  component::ConnectionStatuses ConnectionStatus() const override;
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  friend vt::core::Result<component::output::StreamedPtr> newRejectErroredBroker(
      component::output::StreamedPtr child, component::ObservabilityPtr obs);
  rejectErroredBroker() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<rejectErroredBroker> self,
                                   component::TransactionQueuePtr in);
  // Whether the loop goes on.
  vt::core::Task<bool> Handle(const vt::core::Context& now_ctx, message::Transaction t);
  vt::core::Task<bool> Forward(const vt::core::Context& now_ctx, message::Transaction t);

  log::ModularPtr log_;
  std::mutex mu_;
  component::TransactionQueuePtr transactions_;  // guarded by mu_
  component::TransactionQueuePtr outputTSChan_;
  component::output::StreamedPtr output_;
  shutdown::Signaller shutSig_;
};

// Starts the child consuming at once; its refusal is returned and nothing is built.
vt::core::Result<component::output::StreamedPtr> newRejectErroredBroker(
    component::output::StreamedPtr child, component::ObservabilityPtr obs);

}  // namespace morva::impl::pure
