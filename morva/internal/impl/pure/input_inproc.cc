#include "morva/internal/impl/pure/input_inproc.h"

#include <utility>

#include "morva/internal/impl/pure/compose.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

using component::TransactionQueuePtr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec InprocInputSpec() {
  return UtilitySpec(
      docs::TypeInput, "inproc", "",
      "Directly connect to an output within a morva process by referencing it by a chosen ID. "
      "This allows you to hook up isolated streams whilst running morva in streams mode, it is "
      "NOT recommended that you connect the inputs of a stream with an output of the same "
      "stream, as feedback loops can lead to deadlocks in your message flow.\n\nIt is possible "
      "to connect multiple inputs to the same inproc ID, resulting in messages dispatching in a "
      "round-robin fashion to connected inputs. However, only one output can assume an inproc "
      "ID, and will replace existing outputs if a collision occurs.",
      docs::FieldString("", "").HasDefault(value::Value::String("")));
}

docs::ComponentSpec ResourceInputSpec() {
  return UtilitySpec(
      docs::TypeInput, "resource",
      "Resource is an input type that channels messages from a resource input, identified by "
      "its name.",
      "Resources allow you to tidy up deeply nested configs. For example, the config:\n\n"
      "```yaml\ninput:\n  broker:\n    inputs:\n      - kafka:\n          addresses: [ TODO ]\n"
      "          topics: [ foo ]\n          consumer_group: foogroup\n      - gcp_pubsub:\n"
      "          project: bar\n          subscription: baz\n```\n\nCould also be expressed as:"
      "\n\n```yaml\ninput:\n  broker:\n    inputs:\n      - resource: foo\n      - resource: bar"
      "\n\ninput_resources:\n  - label: foo\n    kafka:\n      addresses: [ TODO ]\n      topics: "
      "[ foo ]\n      consumer_group: foogroup\n\n  - label: bar\n    gcp_pubsub:\n      project: "
      "bar\n      subscription: baz\n ```\n\nYou can find out more about resources in the "
      "resources documentation. A resource can be referenced in several places, but the "
      "messages it produces are then distributed across the references: each message reaches "
      "only one of them.",
      docs::FieldString("", "").HasDefault(value::Value::String("")));
}

std::shared_ptr<inprocInput> newInprocInput(std::string id, bundle::NewManagementPtr mgr,
                                            vt::core::Clock& clock) {
  std::shared_ptr<inprocInput> in(new inprocInput());
  in->pipe_ = std::move(id);
  in->log_ = mgr->Logger();
  in->mgr_ = std::move(mgr);
  in->clock_ = &clock;
  vt::core::Spawn(in->Loop(in));
  return in;
}

component::ConnectionStatuses inprocInput::ConnectionStatus() const {
  return component::ConnectionStatuses{{component::ConnectionActive(*mgr_)}};
}

Task<TransactionQueuePtr> inprocInput::Connect(const Context& soft) {
  for (;;) {
    Result<TransactionQueuePtr> pipe = mgr_->GetPipe(pipe_);
    if (pipe.ok()) {
      log_->Info("Receiving inproc messages from ID: %s\n", pipe_);
      co_return *pipe;
    }
    log_->Error("Failed to connect to inproc output '%v': %v\n", pipe_, pipe.error());
    if (co_await vt::core::Sleep(soft, std::chrono::seconds(1), *clock_)) co_return nullptr;
  }
}

Task<void> inprocInput::Loop(std::shared_ptr<inprocInput> self) {
  auto soft = self->shutSig_.SoftStopCtx(Context());
  TransactionQueuePtr pipe;
  while (!self->shutSig_.IsSoftStopSignalled()) {
    if (!pipe) pipe = co_await self->Connect(soft.first);
    if (!pipe) break;
    vt::xsync::Received<message::Transaction> got = co_await pipe->Receive(soft.first);
    if (!got.ok()) {
      if (soft.first.IsDone()) break;
      pipe.reset();  // its output stopped: look the ID up again
      continue;
    }
    message::Transaction held = *got;
    if (co_await self->transactions_->Send(soft.first, std::move(*got))) {
      // Not taken downstream before the stop: answered, so that its source delivers it again.
      (void)co_await held.Ack(Context(), component::ErrTypeClosed());
      break;
    }
  }
  self->transactions_->Close();
  soft.second();
  self->shutSig_.TriggerHasStopped();
}

Result<std::shared_ptr<resourceInput>> newResourceInput(std::string name,
                                                        bundle::NewManagementPtr mgr,
                                                        vt::core::Clock& clock) {
  if (!mgr->ProbeInput(name)) return vt::core::Errorf("input resource '%v' was not found", name);
  std::shared_ptr<resourceInput> in(new resourceInput());
  in->name_ = std::move(name);
  in->log_ = mgr->Logger();
  in->mgr_ = std::move(mgr);
  in->clock_ = &clock;
  vt::core::Spawn(in->Loop(in));
  return in;
}

component::ConnectionStatuses resourceInput::ConnectionStatus() const {
  std::lock_guard lock(mu_);
  if (held_) return component::ConnectionStatuses{{component::ConnectionActive(*mgr_)}};
  return component::ConnectionStatuses{{component::ConnectionFailing(*mgr_, accessErr_)}};
}

Task<void> resourceInput::Loop(std::shared_ptr<resourceInput> self) {
  auto soft = self->shutSig_.SoftStopCtx(Context());
  auto hard = self->shutSig_.HardStopCtx(Context());
  TransactionQueuePtr q;
  while (!q) {
    TransactionQueuePtr* into = &q;
    bundle::InputAccessFn take = [into](component::input::Streamed& in) {
      *into = in.TransactionChan();
      return message::NoopAck(Context(), Error());
    };
    Error err = co_await self->mgr_->AccessInput(Context(), self->name_, take);
    if (!err && q) break;
    self->log_->Error("Failed to obtain input resource '%v': %v", self->name_, err);
    {
      std::lock_guard lock(self->mu_);
      self->accessErr_ = err;
    }
    if (co_await vt::core::Sleep(soft.first, std::chrono::seconds(1), *self->clock_)) break;
  }
  if (q) {
    std::lock_guard lock(self->mu_);
    self->held_ = true;
  }
  while (q) {
    vt::xsync::Received<message::Transaction> got = co_await q->Receive(soft.first);
    if (!got.ok()) break;  // the soft stop, or the resource has ended
    message::Transaction held = *got;
    if (!co_await self->tChan_->Send(hard.first, std::move(*got))) continue;
    // Rejected so that the resource can deliver it elsewhere.
    vt::core::Spawn([](message::Transaction t) -> Task<void> {
      (void)co_await t.Ack(Context(), component::ErrFailedSend());
    }(held));
    break;
  }
  self->tChan_->Close();
  soft.second();
  hard.second();
  self->shutSig_.TriggerHasStopped();
}

}  // namespace morva::impl::pure
