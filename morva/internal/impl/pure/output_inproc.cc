#include "morva/internal/impl/pure/output_inproc.h"

#include <utility>

#include "morva/internal/impl/pure/compose.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

using component::TransactionQueuePtr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec InprocOutputSpec() {
  return UtilitySpec(
      docs::TypeOutput, "inproc", "",
      "Sends data directly to morva inputs by connecting to a unique ID. This allows you to "
      "hook up isolated streams whilst running morva in streams mode, it is NOT recommended "
      "that you connect the inputs of a stream with an output of the same stream, as feedback "
      "loops can lead to deadlocks in your message flow.\n\nIt is possible to connect multiple "
      "inputs to the same inproc ID, resulting in messages dispatching in a round-robin fashion "
      "to connected inputs. However, only one output can assume an inproc ID, and will replace "
      "existing outputs if a collision occurs.",
      docs::FieldString("", "").HasDefault(value::Value::String("")));
}

docs::ComponentSpec ResourceOutputSpec() {
  return UtilitySpec(
      docs::TypeOutput, "resource",
      "Resource is an output type that channels messages to a resource output, identified by "
      "its name.",
      "Resources allow you to tidy up deeply nested configs. For example, the config:\n\n"
      "```yaml\noutput:\n  broker:\n    pattern: fan_out\n    outputs:\n    - kafka:\n"
      "        addresses: [ TODO ]\n        topic: foo\n    - gcp_pubsub:\n        project: bar\n"
      "        topic: baz\n```\n\nCould also be expressed as:\n\n```yaml\noutput:\n  broker:\n"
      "    pattern: fan_out\n    outputs:\n    - resource: foo\n    - resource: bar\n\n"
      "output_resources:\n  - label: foo\n    kafka:\n      addresses: [ TODO ]\n      topic: "
      "foo\n\n  - label: bar\n    gcp_pubsub:\n      project: bar\n      topic: baz\n```\n\n"
      "You can find out more about resources in the resources documentation.",
      docs::FieldString("", "").HasDefault(value::Value::String("")));
}

std::shared_ptr<inprocOutput> newInprocOutput(std::string id, bundle::NewManagementPtr mgr) {
  std::shared_ptr<inprocOutput> o(new inprocOutput());
  o->pipe_ = std::move(id);
  o->log_ = mgr->Logger();
  o->mgr_ = std::move(mgr);
  o->mgr_->SetPipe(o->pipe_, o->transactionsOut_);
  return o;
}

component::ConnectionStatuses inprocOutput::ConnectionStatus() const {
  return component::ConnectionStatuses{{component::ConnectionActive(*mgr_)}};
}

Error inprocOutput::Consume(TransactionQueuePtr queue) {
  VT_RETURN_IF_ERROR(ClaimStart(mu_, transactionsIn_, queue));
  transactionsOut_->FollowEnd(*queue);
  vt::core::Spawn(Loop(shared_from_this(), std::move(queue)));
  return Error();
}

Task<void> inprocOutput::Loop(std::shared_ptr<inprocOutput> self, TransactionQueuePtr in) {
  self->log_->Info("Sending inproc messages to ID: %s\n", self->pipe_);
  auto hard = self->shutSig_.HardStopCtx(Context());
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(hard.first);
    if (!got.ok()) break;
    message::Transaction held = *got;
    if (!co_await self->transactionsOut_->Send(hard.first, std::move(*got))) continue;
    // No input took it before the hard stop: answered, so that the source delivers it again.
    (void)co_await held.Ack(Context(), component::ErrTypeClosed());
    break;
  }
  self->mgr_->UnsetPipe(self->pipe_, self->transactionsOut_);
  self->transactionsOut_->Close();
  hard.second();
  self->shutSig_.TriggerHasStopped();
}

Result<std::shared_ptr<resourceOutput>> newResourceOutput(std::string name,
                                                          bundle::NewManagementPtr mgr,
                                                          vt::core::Clock& clock) {
  if (!mgr->ProbeOutput(name)) return vt::core::Errorf("output resource '%v' was not found", name);
  std::shared_ptr<resourceOutput> o(new resourceOutput());
  o->name_ = std::move(name);
  o->log_ = mgr->Logger();
  o->mgr_ = std::move(mgr);
  o->clock_ = &clock;
  return o;
}

component::ConnectionStatuses resourceOutput::ConnectionStatus() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

Error resourceOutput::Consume(TransactionQueuePtr queue) {
  VT_RETURN_IF_ERROR(ClaimStart(mu_, transactions_, queue));
  vt::core::Spawn(Loop(shared_from_this(), std::move(queue)));
  return Error();
}

namespace {

Task<Error> WriteTo(component::output::Sync& o, Context ctx, message::Transaction t) {
  co_return co_await o.WriteTransaction(ctx, std::move(t));
}

}  // namespace

Task<bool> resourceOutput::Write(const Context& ctx, const message::Transaction& t) {
  std::shared_ptr<resourceOutput> self = shared_from_this();
  for (;;) {
    bundle::OutputAccessFn write = [self, ctx, t](component::output::Sync& o) {
      {
        std::lock_guard lock(self->mu_);
        self->statuses_ = o.ConnectionStatus();
      }
      return WriteTo(o, ctx, t);
    };
    Error err = co_await mgr_->AccessOutput(ctx, name_, write);
    if (!err) co_return true;
    log_->Error("Failed to obtain output resource '%v': %v", name_, err);
    {
      std::lock_guard lock(mu_);
      statuses_.assign(1, component::ConnectionFailing(*mgr_, err));
    }
    if (co_await vt::core::Sleep(ctx, std::chrono::seconds(1), *clock_)) co_return false;
  }
}

Task<void> resourceOutput::Loop(std::shared_ptr<resourceOutput> self, TransactionQueuePtr in) {
  auto hard = self->shutSig_.HardStopCtx(Context());
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(hard.first);
    if (!got.ok()) break;
    if (co_await self->Write(hard.first, *got)) continue;
    // The resource never took it: answered, so that the source delivers it again.
    (void)co_await got->Ack(Context(), component::ErrTypeClosed());
    break;
  }
  self->shutSig_.TriggerHasStopped();
  hard.second();
}

}  // namespace morva::impl::pure
