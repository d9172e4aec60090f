#include "morva/internal/impl/pure/input_read_until.h"

#include <utility>

#include "morva/internal/component/input/config.h"
#include "morva/internal/impl/pure/compose.h"
#include "morva/internal/tarquish/environment.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"
#include "pkg/xretry/exponential.h"

namespace morva::impl::pure {

using component::TransactionQueuePtr;
using component::input::StreamedPtr;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec ReadUntilInputSpec() {
  using value::Value;
  docs::ComponentSpec s = UtilitySpec(
      docs::TypeInput, "read_until",
      "Reads messages from a child input until a consumed message passes a tarquish query, at "
      "which point the input closes. It is also possible to configure a timeout after which the "
      "input is closed if no new messages arrive in that period.",
      "Messages are read continuously while the query check returns false, when the query "
      "returns true the message that triggered the check is sent out and the input is closed. "
      "Use this to define inputs where the stream should end and the process should shut down "
      "after a certain message has been read.\n\nIdle timeout is used to close the input when "
      "no new messages arrive for a given time, which can be used to drain an input that has "
      "no logical end.\n\nIt's also possible to use this to define inputs that run forever, "
      "but only close when a check returns true, as inputs that close themselves (a file input "
      "at the end of its file) also end this input unless `restart_input` is set to true.\n\n"
      "### Metadata\n\nA metadata key `morva_read_until` containing the value `final` is added "
      "to the first part of the message that triggers the input to stop.",
      docs::FieldComponent().WithChildren({
          docs::FieldInput("input", "The child input to consume from."),
          docs::FieldTarquish(
              "check",
              "A tarquish query that should return a boolean value indicating "
              "whether the input should now be closed.",
              {Value::String("this.type == \"foo\""), Value::String("count(\"messages\") >= 100")})
              .Optional(),
          docs::FieldString("idle_timeout",
                            "The maximum amount of time without receiving new messages after "
                            "which the input is closed.",
                            {Value::String("5s")})
              .Optional(),
          docs::FieldBool("restart_input",
                          "Whether the input should be reopened if it closes itself before the "
                          "condition has resolved to true.")
              .HasDefault(Value::Bool(false)),
      }));
  s.Examples = {
      {"Consume N Messages",
       "A common reason to use this input is to consume only N messages from an input and then "
       "stop. This can easily be done with the `count` function:",
       "# Only read 100 messages, and then exit.\ninput:\n  read_until:\n    check: "
       "count(\"messages\") "
       ">= 100\n    input:\n      kafka:\n        addresses: [ TODO ]\n        topics: [ foo, bar "
       "]\n"
       "        consumer_group: foogroup\n"},
      {"Read from a kafka and close when empty",
       "A common reason to use this input is a job that consumes all messages and exits once "
       "it's empty:",
       "# Consumes all messages and exit when the last message was consumed 5s ago.\ninput:\n"
       "  read_until:\n    idle_timeout: 5s\n    input:\n      kafka:\n        addresses: [ TODO "
       "]\n"
       "        topics: [ foo, bar ]\n        consumer_group: foogroup\n"},
  };
  return s;
}

Result<std::shared_ptr<readUntilInput>> readUntilInput::New(InputCtor ctor,
                                                            tarquish::mapping::ExecutorPtr check,
                                                            Duration idleTimeout, bool restart,
                                                            log::ModularPtr log,
                                                            vt::core::Clock& clock) {
  if (!check && idleTimeout < Duration(0)) {
    return Error("it is required to set either check or idle_timeout");
  }
  VT_ASSIGN_OR_RETURN(StreamedPtr first, ctor());
  std::shared_ptr<readUntilInput> r(new readUntilInput());
  r->restart_ = restart;
  r->wrappedInputLocked_ = std::move(first);
  r->check_ = std::move(check);
  r->idleTimeout_ = idleTimeout;
  r->wrappedCtor_ = std::move(ctor);
  r->log_ = std::move(log);
  r->clock_ = &clock;
  vt::core::Spawn(Loop(r));
  return r;
}

component::ConnectionStatuses readUntilInput::ConnectionStatus() const {
  StreamedPtr c = Current();
  return c ? c->ConnectionStatus() : component::ConnectionStatuses();
}

StreamedPtr readUntilInput::Current() const {
  std::lock_guard lock(mu_);
  return wrappedInputLocked_;
}

void readUntilInput::SetCurrent(StreamedPtr in) {
  std::lock_guard lock(mu_);
  wrappedInputLocked_ = std::move(in);
}

bool readUntilInput::Passes(message::Batch& b) const {
  if (!check_) return false;
  Result<bool> got = check_->QueryPart(0, b);
  if (got.ok()) return *got;
  log_->Error("Failed to execute check query: %v\n", got.error());
  return false;
}

Task<bool> readUntilInput::DeliverFinal(const Context& soft, message::Transaction t) {
  message::Batch b = t.Payload.ShallowCopy();
  if (b.Len() > 0) {
    message::Part first = b.At(0).ShallowCopy();
    first.MetaSetMut("morva_read_until", value::Value::String("final"));
    b.Set(0, std::move(first));
  }
  auto results = std::make_shared<message::ResponseQueue>(1);
  message::Transaction final = message::NewTransaction(std::move(b), results);
  if (co_await transactions_->Send(soft, std::move(final))) {
    (void)co_await t.Ack(Context(), component::ErrTypeClosed());
    co_return true;
  }
  vt::xsync::Received<Error> got = co_await results->Receive(soft);
  if (!got.ok()) {
    (void)co_await t.Ack(Context(), component::ErrTypeClosed());
    co_return true;
  }
  Error result = *got;
  Error acked = co_await t.Ack(soft, result);
  if (acked && soft.IsDone()) co_return true;
  // Rejected downstream: reading goes on, and the child may deliver it again.
  co_return !result;
}

Task<void> readUntilInput::Loop(std::shared_ptr<readUntilInput> self) {
  auto soft = self->shutSig_.SoftStopCtx(Context());
  vt::xretry::ExponentialSettings s;
  s.initial_interval = std::chrono::milliseconds(1);
  s.max_interval = std::chrono::milliseconds(100);
  s.max_elapsed_time = Duration(0);
  vt::xretry::ExponentialBackOff restartBackOff(s, *self->clock_);
  while (!self->shutSig_.IsSoftStopSignalled()) {
    StreamedPtr child = self->Current();
    if (!child) {
      if (!self->restart_) break;
      std::optional<Duration> wait = restartBackOff.NextBackOff();
      if (co_await vt::core::Sleep(soft.first, wait.value_or(Duration(0)), *self->clock_)) break;
      Result<StreamedPtr> made = self->wrappedCtor_();
      if (!made.ok()) {
        self->log_->Error("Failed to create input: %v\n", made.error());
        break;
      }
      child = *made;
      self->SetCurrent(child);
    }
    Context wait = soft.first;
    vt::core::CancelFunc stopTimer = [] {};
    if (self->idleTimeout_ > Duration(0)) {
      auto idle = vt::core::WithTimeout(soft.first, self->idleTimeout_, *self->clock_);
      wait = idle.first;
      stopTimer = idle.second;
    }
    vt::xsync::Received<message::Transaction> got =
        co_await child->TransactionChan()->Receive(wait);
    bool idled = !got.ok() && wait.IsDone() && !soft.first.IsDone();
    stopTimer();
    if (idled) {
      self->log_->Info("Idle timeout reached");
      break;
    }
    if (!got.ok()) {
      if (soft.first.IsDone()) break;
      self->SetCurrent(nullptr);  // the child ended by itself
      continue;
    }
    restartBackOff.Reset();
    message::Transaction t = std::move(*got);
    if (self->Passes(t.Payload)) {
      if (co_await self->DeliverFinal(soft.first, std::move(t))) break;
      continue;
    }
    message::Transaction held = t;
    if (co_await self->transactions_->Send(soft.first, std::move(t))) {
      (void)co_await held.Ack(Context(), component::ErrTypeClosed());
      break;
    }
  }
  soft.second();
  if (StreamedPtr child = self->Current()) {
    child->TriggerStopConsuming();
    child->TriggerCloseNow();
    (void)co_await child->WaitForClose(Context());
  }
  self->transactions_->Close();
  self->shutSig_.TriggerHasStopped();
}

Result<StreamedPtr> newReadUntilInputFromParsed(const docs::ParsedConfig& conf,
                                                const bundle::NewManagementPtr& mgr,
                                                vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(value::Value childConf, conf.FieldAny({"input"}));
  bundle::NewManagementPtr m = mgr;
  InputCtor ctor = [m, childConf]() -> Result<StreamedPtr> {
    VT_ASSIGN_OR_RETURN(component::input::Config ic,
                        component::input::FromAny(*m->Environment(), childConf));
    return m->IntoPath({"read_until", "input"})->NewInput(ic);
  };
  VT_ASSIGN_OR_RETURN(bool restart, conf.FieldBool({"restart_input"}));
  tarquish::mapping::ExecutorPtr check;
  Result<std::string> checkText = conf.FieldString({"check"});
  if (checkText.ok() && !checkText->empty()) {
    Result<tarquish::mapping::ExecutorPtr> m2 = mgr->TarquEnvironment()->NewMapping(*checkText);
    if (!m2.ok()) return vt::core::Errorf("failed to parse check query: %w", m2.error());
    check = *m2;
  }
  Duration idle(-1);
  Result<std::string> idleText = conf.FieldString({"idle_timeout"});
  if (idleText.ok() && !idleText->empty()) {
    Result<Duration> d = vt::core::ParseDuration(*idleText);
    if (!d.ok()) return vt::core::Errorf("failed to parse idle_timeout string: %v", d.error());
    idle = *d;
  }
  VT_ASSIGN_OR_RETURN(
      std::shared_ptr<readUntilInput> r,
      readUntilInput::New(std::move(ctor), std::move(check), idle, restart, mgr->Logger(), clock));
  return StreamedPtr(r);
}

}  // namespace morva::impl::pure
