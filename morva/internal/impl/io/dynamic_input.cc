/*
 * Merges the transactions of labelled child inputs into one queue and lets the set of children
 * change while it runs. newDynamicInputFromParsed builds the configured children and passes the
 * update and delete callbacks to wireDynamic; those callbacks call SetInput, which queues a
 * request and waits for the answer. managerLoop takes the requests one at a time, and once New has
 * spawned it, only that task touches inputs_, so the table needs no lock. Transactions take a
 * separate path, from each child through its own forward task into transactionChan_. A soft stop
 * ends managerLoop, which then runs shutdown in the same task.
 */
#include "morva/internal/impl/io/dynamic_input.h"

#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/impl/io/dynamic_common.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {

using component::input::StreamedPtr;
using StreamedByLabel = std::map<std::string, StreamedPtr>;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec DynamicInputSpec() {
  return dynamicSpec(
      std::string(docs::TypeInput),
      "A special broker type where the inputs are identified by unique labels and can be "
      "created, changed and removed during runtime via a REST HTTP interface.",
      "The endpoints are registered on the service-wide HTTP server:\n\n"
      "- `/inputs` (GET): a map of the running input labels with their uptimes.\n"
      "- `/inputs/{id}` (GET, POST, DELETE): the configuration of one input; POST creates or "
      "replaces it, DELETE removes it.\n"
      "- `/inputs/{id}/uptime` (GET): the uptime of one input.\n\n"
      "A configuration may be posted as YAML or JSON. An uptime reads as a duration string such "
      "as `72h3m0.5s`, or `stopped` for an input that has ended by itself.",
      docs::FieldInput("inputs", "A map of inputs to statically create."));
}

std::string dynInputAnyToYAMLConf(const value::Value& conf, const docs::Provider& env) {
  return dynAnyToYAMLConf(docs::FieldInput("input", ""), conf, env);
}

std::shared_ptr<dynamicFanInInput> dynamicFanInInput::New(std::map<std::string, StreamedPtr> inputs,
                                                          log::ModularPtr log, Callback onAdd,
                                                          Callback onRemove) {
  // The shared_ptr must exist before addInput runs, because addInput calls shared_from_this to
  // keep the broker alive inside each forwarding task.
  std::shared_ptr<dynamicFanInInput> d(new dynamicFanInInput());
  d->log_ = std::move(log);
  // An absent callback becomes a no-op, so forward calls both without testing them.
  d->onAdd_ = onAdd ? std::move(onAdd) : [](Context, const std::string&) {};
  d->onRemove_ = onRemove ? std::move(onRemove) : [](Context, const std::string&) {};
  // One hard-stop context serves the forwarding tasks and shutdown, which releases it only after
  // the last of them has ended.
  auto hard = d->shutSig_.HardStopCtx(Context());
  d->hardCtx_ = hard.first;
  d->releaseHardCtx_ = hard.second;
  for (auto& in : inputs) d->addInput(in.first, std::move(in.second));
  // Spawned after the static children are in inputs_, so the table passes to the manager task
  // without two tasks writing it.
  vt::core::Spawn(managerLoop(d));
  return d;
}

// Must run in New or on the manager task, since it writes inputs_ without a lock. The forwarder is
// counted before it is spawned; if the task counted itself, the wait in shutdown could miss it. An
// entry already under label would be overwritten, so managerLoop removes it first.
void dynamicFanInInput::addInput(const std::string& label, StreamedPtr input) {
  child c;
  c.input = input;
  forwarders_.Add(1);
  inputs_[label] = c;
  vt::core::Spawn(forward(shared_from_this(), label, std::move(input), c.closed));
}

// Ends when the child's queue gives no more transactions. A hard stop does not end the loop by
// itself: it makes the send fail, and what the child still hands over is answered with the closed
// error until its queue ends.
Task<void> dynamicFanInInput::forward(std::shared_ptr<dynamicFanInInput> self, std::string label,
                                      StreamedPtr input, vt::core::Event closed) {
  self->onAdd_(Context(), label);
  component::TransactionQueuePtr from = input->TransactionChan();
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await from->Receive(Context());
    if (!got.ok()) break;
    // Kept because got is moved into the send, and a failed send still needs a transaction to
    // answer.
    message::Transaction held = *got;
    Error sent = co_await self->transactionChan_->Send(self->hardCtx_, std::move(*got));
    if (!sent) continue;
    // Not taken before the hard stop: answered, so that the child keeps it for delivery again.
    (void)co_await held.Ack(Context(), component::ErrTypeClosed());
  }
  // Comes before closed is set, because closed lets removeInput return and the manager start a
  // replacement. The stop of the old child is thus reported before the start of the new one under
  // the same label.
  self->onRemove_(Context(), label);
  closed.Set();
  self->forwarders_.Done();
}

// An unknown label counts as success, so a repeated delete returns no error. A child that ended by
// itself still has its entry, with closed already set. If ctx ends first, the child has been told
// to stop but keeps its entry, and a later change to the label, or shutdown, waits for it again.
Task<Error> dynamicFanInInput::removeInput(Context ctx, std::string label) {
  auto it = inputs_.find(label);
  if (it == inputs_.end()) co_return Error();
  child c = it->second;
  c.input->TriggerStopConsuming();
  Error err = co_await vt::core::WaitEvent(c.closed, ctx);
  if (err) co_return err;
  inputs_.erase(label);
  co_return Error();
}

// ctx travels with the request and limits the manager's wait for the old child. The hand-over to
// the manager is limited by the soft stop instead, which covers a stop that begins after the first
// check.
Task<Error> dynamicFanInInput::SetInput(Context ctx, std::string label, StreamedPtr input) {
  if (shutSig_.IsSoftStopSignalled()) co_return component::ErrTypeClosed();
  changeRequest req;
  req.ctx = ctx;
  req.label = std::move(label);
  req.input = std::move(input);
  req.result = std::make_shared<vt::xsync::Channel<Error>>(1);
  // Copied before req is moved away. The capacity of 1 lets the manager leave its answer without
  // waiting for the receiver.
  std::shared_ptr<vt::xsync::Channel<Error>> result = req.result;
  auto soft = shutSig_.SoftStopCtx(Context());
  Error sent = co_await newInputChan_.Send(soft.first, std::move(req));
  soft.second();
  if (sent) co_return component::ErrTypeClosed();
  vt::xsync::Received<Error> got = co_await result->Receive(Context());
  // A result queue closed by the stopping manager reads as success.
  if (!got.ok()) co_return Error();
  co_return *got;
}

Task<void> dynamicFanInInput::managerLoop(std::shared_ptr<dynamicFanInInput> self) {
  auto soft = self->shutSig_.SoftStopCtx(Context());
  for (;;) {
    vt::xsync::Received<changeRequest> got = co_await self->newInputChan_.Receive(soft.first);
    if (!got.ok()) break;
    changeRequest req = std::move(*got);
    Error err;
    // For a running label, the old child must have ended before addInput reuses the entry. If that
    // wait fails, the new input is not installed and the caller gets the error. A null input stops
    // after the removal.
    if (self->inputs_.count(req.label)) {
      err = co_await self->removeInput(req.ctx, req.label);
      if (err) {
        self->log_->Error("Failed to stop old copy of dynamic input '%v': %v\n", req.label,
                          err.message());
      }
    }
    if (!err && req.input) self->addInput(req.label, req.input);
    (void)co_await req.result->Send(Context(), std::move(err));
  }
  soft.second();
  co_await self->shutdown();
}

// Tells every child to stop before waiting for the first, so they wind down side by side. The
// labels are copied because removeInput erases from inputs_ during the second loop.
Task<void> dynamicFanInInput::shutdown() {
  std::vector<std::string> labels;
  for (const auto& in : inputs_) {
    in.second.input->TriggerStopConsuming();
    labels.push_back(in.first);
  }
  for (const std::string& label : labels) {
    // A hard stop ends this wait at a child that is still running; the entries left in the table
    // are then closed at once. After a graceful stop the table is already empty at that point.
    Error err = co_await removeInput(hardCtx_, label);
    if (err) break;
  }
  for (const auto& in : inputs_) in.second.input->TriggerCloseNow();
  // The merged queue closes only once nothing can be sent into it any more.
  (void)co_await forwarders_.Wait();
  inputs_.clear();
  releaseHardCtx_();
  transactionChan_->Close();
  shutSig_.TriggerHasStopped();
}

namespace {

// The static children, by label, each built under "inputs" and its label.
Result<std::map<std::string, StreamedPtr>> StaticInputs(
    const std::map<std::string, docs::ParsedConfig>& confs, const bundle::NewManagementPtr& mgr) {
  std::map<std::string, StreamedPtr> out;
  for (const auto& c : confs) {
    VT_ASSIGN_OR_RETURN(component::input::Config ic,
                        component::input::FromAny(*mgr->Environment(), c.second.Raw()));
    VT_ASSIGN_OR_RETURN(StreamedPtr in, mgr->IntoPath({"inputs", c.first})->NewInput(ic));
    out.emplace(c.first, std::move(in));
  }
  return out;
}

// The update callback: the posted configuration becomes a new input, installed under label.
Task<Error> dynamicInputUpdate(std::weak_ptr<dynamicState> weakState,
                               std::weak_ptr<dynamicFanInInput> weak, Context ctx,
                               std::string label, std::string body) {
  // The weak pointers are locked just for one request, so the callback's own arguments do not keep
  // the state or the broker alive.
  std::shared_ptr<dynamicState> state = weakState.lock();
  if (!state) co_return component::ErrTypeClosed();
  Result<value::Value> parsed = state->ParseBody(body);
  if (!parsed.ok()) co_return parsed.error();
  Result<component::input::Config> ic =
      component::input::FromAny(*state->mgr->Environment(), *parsed);
  if (!ic.ok()) co_return ic.error();
  Result<StreamedPtr> in = state->mgr->IntoPath({"dynamic", "inputs", label})->NewInput(*ic);
  if (!in.ok()) co_return in.error();
  std::shared_ptr<dynamicFanInInput> broker = weak.lock();
  Error err = component::ErrTypeClosed();
  if (broker) {
    // Set before SetInput, because the forwarding task may call onAdd_, and with it RecordStart,
    // before SetInput returns here.
    state->SetPending(label, dynInputAnyToYAMLConf(*parsed, *state->mgr->Environment()));
    err = co_await broker->SetInput(ctx, label, *in);
  }
  if (err) {
    state->log->Error("Failed to set input '%v': %v", label, err.message());
    state->ErasePending(label);
    // Never installed: it must not keep running on its own.
    (*in)->TriggerCloseNow();
  }
  co_return err;
}

// The delete callback: the input under label is removed.
Task<Error> dynamicInputDelete(std::weak_ptr<dynamicState> weakState,
                               std::weak_ptr<dynamicFanInInput> weak, Context ctx,
                               std::string label) {
  std::shared_ptr<dynamicState> state = weakState.lock();
  std::shared_ptr<dynamicFanInInput> broker = weak.lock();
  if (!state || !broker) co_return component::ErrTypeClosed();
  // A null input asks the manager for a removal only.
  Error err = co_await broker->SetInput(ctx, label, nullptr);
  if (err) state->log->Error("Failed to close input '%v': %v", label, err.message());
  co_return err;
}

}  // namespace

Result<StreamedPtr> newDynamicInputFromParsed(const docs::ParsedConfig& conf,
                                              bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(auto confs, conf.FieldAnyMap({"inputs"}));
  VT_ASSIGN_OR_RETURN(StreamedByLabel inputs, StaticInputs(confs, mgr));
  VT_ASSIGN_OR_RETURN(std::string prefix, conf.FieldString({"prefix"}));

  auto state = std::make_shared<dynamicState>(mgr);
  // Must come before New, whose forwarding tasks may call RecordStart as soon as they are spawned.
  for (const auto& c : confs) {
    state->SetPending(c.first, dynInputAnyToYAMLConf(c.second.Raw(), *mgr->Environment()));
  }
  std::shared_ptr<dynamicFanInInput> broker = dynamicFanInInput::New(
      std::move(inputs), mgr->Logger(),
      [state](Context, const std::string& label) { state->RecordStart(label); },
      [state](Context, const std::string& label) { state->RecordStop(label); });
  wireDynamic(state, broker, dynamicInputUpdate, dynamicInputDelete, prefix,
              api::DynamicKind::kInputs);
  return StreamedPtr(std::move(broker));
}

}  // namespace morva::impl::io
