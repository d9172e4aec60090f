/*
 * Copies each upstream transaction to the labelled child outputs and joins their answers into one,
 * while the set of children can change. Consume starts loop, which spawns apiLoop and then passes
 * transactions one by one to handOut; apiLoop applies the changes that SetOutput queues. The two
 * tasks meet at outputsMut_: handOut holds one unit, a change needs all of them, and change_ tells
 * a blocked handOut to step aside. Answers come back through copyAck, and pendingAcks_ lets
 * shutdown wait for them.
 */
#include "morva/internal/impl/io/dynamic_output.h"

#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/impl/io/dynamic_common.h"
#include "morva/internal/impl/pure/output_retry.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::io {

using component::output::StreamedPtr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec DynamicOutputSpec() {
  return dynamicSpec(
      std::string(docs::TypeOutput),
      "A special broker type where the outputs are identified by unique labels and can be "
      "created, changed and removed during runtime via a REST API.",
      "The broker pattern used is always `fan_out`, meaning each message will be delivered to "
      "each dynamic output.\n\n"
      "The endpoints are registered on the service-wide HTTP server:\n\n"
      "- `/outputs` (GET): a map of the running output labels with their uptimes.\n"
      "- `/outputs/{id}` (GET, POST, DELETE): the configuration of one output; POST creates or "
      "replaces it, DELETE removes it.\n"
      "- `/outputs/{id}/uptime` (GET): the uptime of one output.\n\n"
      "A configuration may be posted as YAML or JSON. An uptime reads as a duration string such "
      "as `72h3m0.5s`.",
      docs::FieldOutput("outputs", "A map of outputs to statically create."));
}

std::string dynOutputAnyToYAMLConf(const value::Value& conf, const docs::Provider& env) {
  return dynAnyToYAMLConf(docs::FieldOutput("output", ""), conf, env);
}

// Shared by the ack functions of all copies of one transaction, so the upstream transaction and
// the broker live until the last copy is dropped. left counts the copies not yet answered, and
// answered is claimed by an exchange so that one answer goes upstream. Both are atomic because
// children may answer at the same time.
struct dynamicFanOutOutputBroker::fanOut {
  std::shared_ptr<dynamicFanOutOutputBroker> broker;
  message::Transaction upstream;
  std::atomic<int64_t> left{0};
  std::atomic<bool> answered{false};

  fanOut(std::shared_ptr<dynamicFanOutOutputBroker> b, message::Transaction t)
      : broker(std::move(b)), upstream(std::move(t)) {}
};

Result<std::shared_ptr<dynamicFanOutOutputBroker>> dynamicFanOutOutputBroker::New(
    std::map<std::string, StreamedPtr> outputs, log::ModularPtr log, Callback onAdd,
    Callback onRemove) {
  std::shared_ptr<dynamicFanOutOutputBroker> d(new dynamicFanOutOutputBroker());
  d->log_ = std::move(log);
  d->onAdd_ = onAdd ? std::move(onAdd) : [](const std::string&) {};
  d->onRemove_ = onRemove ? std::move(onRemove) : [](const std::string&) {};
  for (auto& out : outputs) {
    Error err = d->addOutput(out.first, std::move(out.second));
    if (err) {
      // The children started before the failing one are already running, so they are closed here;
      // addOutput has closed the failing one itself.
      for (const auto& started : d->outputs_) started.second.output->TriggerCloseNow();
      return vt::core::Errorf("failed to initialise dynamic output '%v': %v", out.first,
                              err.message());
    }
    // Called directly, so the static children are reported as started before New returns and
    // before Consume is called.
    d->onAdd_(out.first);
  }
  return d;
}

// Each child gets its own queue with no room to store a copy, so a send ends only when the child
// takes it, and a slow child holds the hand-out back. The table entry is made after Consume has
// succeeded, so handOut does not meet a child that has not started.
Error dynamicFanOutOutputBroker::addOutput(const std::string& label, StreamedPtr output) {
  auto queue = std::make_shared<component::TransactionQueue>(0);
  Error err = output->Consume(queue);
  if (err) {
    output->TriggerCloseNow();
    return err;
  }
  std::lock_guard<std::mutex> lock(tableMu_);
  outputs_[label] = outputWithTSChan{std::move(queue), std::move(output)};
  return Error();
}

// Called with all units of outputsMut_ held, so no hand-out is sending into the queue closed here.
// The entry is erased before the wait, which frees the label even when the child does not finish
// before ctx ends. An unknown label is a success.
Task<Error> dynamicFanOutOutputBroker::removeOutput(Context ctx, std::string label) {
  outputWithTSChan child;
  {
    std::lock_guard<std::mutex> lock(tableMu_);
    auto it = outputs_.find(label);
    if (it == outputs_.end()) co_return Error();
    child = it->second;
    outputs_.erase(it);
  }
  // Closing its queue lets the child finish and answer the copies it holds, so that their
  // upstream transactions are answered too; only a child that does not finish in time is
  // closed at once.
  child.tsChan->Close();
  Error err = co_await child.output->WaitForClose(ctx);
  if (err) child.output->TriggerCloseNow();
  co_return err;
}

// Returns a copy, so callers can call into the children or await them without holding tableMu_.
// The shared pointers keep a child alive if it is removed meanwhile.
std::map<std::string, dynamicFanOutOutputBroker::outputWithTSChan>
dynamicFanOutOutputBroker::children() const {
  std::lock_guard<std::mutex> lock(tableMu_);
  return outputs_;
}

component::ConnectionStatuses dynamicFanOutOutputBroker::ConnectionStatus() const {
  component::ConnectionStatuses all;
  for (const auto& c : children()) {
    component::ConnectionStatuses s = c.second.output->ConnectionStatus();
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

Error dynamicFanOutOutputBroker::Consume(component::TransactionQueuePtr queue) {
  // The exchange lets one call start the loop even when two arrive together. transactions_ is set
  // before the spawn because loop reads it.
  if (started_.exchange(true)) return component::ErrAlreadyStarted();
  transactions_ = std::move(queue);
  vt::core::Spawn(loop(shared_from_this()));
  return Error();
}

// Requests are taken only after Consume has started loop and, through it, apiLoop; until then the
// send waits for ctx to end. The result queue has room for one answer, so apiLoop can deliver it
// and go on even when the caller has given up.
Task<Error> dynamicFanOutOutputBroker::SetOutput(Context ctx, std::string label,
                                                 StreamedPtr output) {
  changeRequest req;
  req.ctx = ctx;
  req.label = std::move(label);
  req.output = std::move(output);
  req.result = std::make_shared<vt::xsync::Channel<Error>>(1);
  std::shared_ptr<vt::xsync::Channel<Error>> result = req.result;
  Error sent = co_await newOutputChan_.Send(ctx, std::move(req));
  if (sent) co_return component::ErrTimeout();
  vt::xsync::Received<Error> got = co_await result->Receive(ctx);
  if (!got.ok()) co_return component::ErrTimeout();
  co_return *got;
}

Task<void> dynamicFanOutOutputBroker::apiLoop(std::shared_ptr<dynamicFanOutOutputBroker> self) {
  auto soft = self->shutSig_.SoftStopCtx(Context());
  for (;;) {
    vt::xsync::Received<changeRequest> got = co_await self->newOutputChan_.Receive(soft.first);
    if (!got.ok()) break;
    changeRequest req = std::move(*got);
    changeSignal change;
    {
      std::lock_guard<std::mutex> lock(self->tableMu_);
      // This copy shares its events with the one a running handOut has read, so setting waiting
      // reaches a send already under way.
      change = self->change_;
    }
    // All units: a hand-out waiting for a child gives its unit back and waits for the change.
    change.waiting.Set();
    // waiting must be set before this call. A handOut blocked on a child that takes nothing keeps
    // its unit until waiting cuts its send short, so otherwise the change would be stuck for as
    // long as that child is.
    Error held = co_await self->outputsMut_.Acquire(Context(), kHandOuts);
    bool present = false;
    {
      std::lock_guard<std::mutex> lock(self->tableMu_);
      present = self->outputs_.count(req.label) > 0;
    }
    if (present) {
      // A failed removal is logged but does not stop the change: the child is already out of the
      // table and told to close, so a replacement can start under the label. The caller's result
      // covers only the start of the new child.
      Error err = co_await self->removeOutput(req.ctx, req.label);
      if (err) {
        self->log_->Error(
            "Failed to stop old copy of dynamic output '%v' in time: %v, the output will "
            "continue to shut down in the background.\n",
            req.label, err.message());
      }
      // Comes before onAdd_, so a replacement is reported as a stop followed by a start under the
      // same label.
      self->onRemove_(req.label);
    }
    Error result;
    if (req.output) {
      // The old child is gone by now, so a replacement that fails to start leaves the label
      // without a child.
      result = self->addOutput(req.label, req.output);
      if (result) {
        self->log_->Error("Failed to start new dynamic output '%v': %v\n", req.label,
                          result.message());
      } else {
        self->onAdd_(req.label);
      }
    }
    {
      std::lock_guard<std::mutex> lock(self->tableMu_);
      // Replaced while the units are still held. A hand-out that resumed with the used signal
      // would find waiting already set and have its next send cut off at once.
      self->change_ = changeSignal();
    }
    change.applied.Set();
    if (!held) self->outputsMut_.Release(kHandOuts);
    (void)co_await req.result->Send(Context(), std::move(result));
  }
  soft.second();
  self->apiTask_.Done();
}

// Takes the answer for one copy. With three children answering success, failure, success, left
// goes 3, 2, 1, 0: the first answer is only counted, the second goes upstream as the failure, and
// the third is the last but finds answered already set. With three successes, the third goes
// upstream.
Task<Error> dynamicFanOutOutputBroker::copyAck(std::shared_ptr<fanOut> f, Context ctx,
                                               Error result) {
  bool last = f->left.fetch_sub(1) == 1;
  if (!result && !last) co_return Error();
  // The first failure, or the last success, answers upstream; nothing answers it twice.
  if (f->answered.exchange(true)) co_return Error();
  Error err = co_await f->upstream.Ack(ctx, result);
  // Follows the Ack, so the wait in shutdown covers the upstream answer itself and not just the
  // children's answers.
  f->broker->pendingAcks_.Done();
  co_return err;
}

// Hands one copy of t to every child; false when the hard stop came first.
Task<bool> dynamicFanOutOutputBroker::handOut(message::Transaction t) {
  auto hard = shutSig_.HardStopCtx(Context());
  std::map<std::string, outputWithTSChan> targets;
  // No child yet: wait for one, holding the upstream back.
  for (;;) {
    Error held = co_await outputsMut_.Acquire(hard.first, 1);
    if (held) {
      hard.second();
      (void)co_await t.Ack(Context(), component::ErrTypeClosed());
      co_return false;
    }
    targets = children();
    if (!targets.empty()) break;
    // Given back before the sleep, so apiLoop can get all units and add the first child. The table
    // is looked at again after 10 ms.
    outputsMut_.Release(1);
    Error waited = co_await vt::core::Sleep(hard.first, std::chrono::milliseconds(10));
    if (waited) {
      hard.second();
      (void)co_await t.Ack(Context(), component::ErrTypeClosed());
      co_return false;
    }
  }
  // This count and left are both set before any copy is sent, because a child may answer while the
  // loop below still runs. With left still at zero, the last answer would not be recognised as the
  // last.
  pendingAcks_.Add(1);
  auto f = std::make_shared<fanOut>(shared_from_this(), std::move(t));
  f->left.store(static_cast<int64_t>(targets.size()));
  // The labels and left stay fixed for the whole hand-out. With a, b and c, left starts at 3; a
  // label removed later is settled by one copyAck call instead of being taken out of the count.
  std::vector<std::string> labels;
  for (const auto& target : targets) labels.push_back(target.first);
  bool handed = true;
  bool holding = true;
  size_t given = 0;
  while (given < labels.size()) {
    // The child under the label as the table has it now: a change applied meanwhile may have
    // removed or replaced it.
    outputWithTSChan target;
    bool present = false;
    changeSignal change;
    {
      std::lock_guard<std::mutex> lock(tableMu_);
      auto it = outputs_.find(labels[given]);
      if (it != outputs_.end()) {
        present = true;
        target = it->second;
      }
      // Read under the same lock as the child, so the signal belongs to the table state just seen.
      change = change_;
    }
    if (!present) {
      // Removed: this transaction no longer waits for it.
      ++given;
      (void)co_await copyAck(f, Context(), Error());
      continue;
    }
    message::AckFunc ack = [f](Context ctx, Error result) { return copyAck(f, ctx, result); };
    // Built anew on each pass, since the previous copy was moved into a send that may have been
    // cut short.
    message::Transaction copy =
        message::NewTransactionFunc(f->upstream.Payload.ShallowCopy(), std::move(ack));
    // The send gives up on the hard stop or as soon as a change starts waiting, whichever comes
    // first.
    std::pair<Context, vt::core::CancelFunc> until =
        shutdown::ContextUntil(hard.first, change.waiting);
    Error sent = co_await target.tsChan->Send(until.first, std::move(copy));
    until.second();
    if (!sent) {
      ++given;
      continue;
    }
    // The hard stop is tested first because both events may have fired. A send that failed for
    // neither reason also ends the hand-out.
    if (hard.first.IsDone() || !change.waiting.IsSet()) {
      handed = false;
      break;
    }
    // A change waits for this hand-out: it goes first, then the hand-out goes on.
    outputsMut_.Release(1);
    holding = false;
    // Waiting for applied keeps the hand-out from taking its unit back before the change has had
    // its turn. given is not advanced: with a, b, c and b blocked at given 1, a replaced b is
    // found again and gets the copy, while a removed b is settled as a success and given becomes
    // 2.
    if (co_await vt::core::WaitEvent(change.applied, hard.first)) {
      handed = false;
      break;
    }
    // On failure no unit is held, and holding is still false, so the release after the loop is
    // skipped.
    if (co_await outputsMut_.Acquire(hard.first, 1)) {
      handed = false;
      break;
    }
    holding = true;
  }
  if (holding) outputsMut_.Release(1);
  hard.second();
  if (!handed) {
    // The copies not handed out count as rejected, so upstream is answered once every handed
    // copy is, or at once.
    size_t missing = labels.size() - given;
    // With three labels and one copy handed out, missing is 2. The first call answers upstream
    // with the closed error, unless a failure has already done so, and the second only lowers
    // left. The handed copy's later answer then finds answered set.
    for (size_t i = 0; i < missing; ++i) {
      (void)co_await copyAck(f, Context(), component::ErrTypeClosed());
    }
  }
  co_return handed;
}

Task<void> dynamicFanOutOutputBroker::loop(std::shared_ptr<dynamicFanOutOutputBroker> self) {
  // Counted before the spawn, so the wait in shutdown cannot pass before apiLoop has run.
  self->apiTask_.Add(1);
  vt::core::Spawn(apiLoop(self));
  auto soft = self->shutSig_.SoftStopCtx(Context());
  for (;;) {
    vt::xsync::Received<message::Transaction> got =
        co_await self->transactions_->Receive(soft.first);
    if (!got.ok()) break;
    // Awaited, so the next transaction is taken only when this one has been handed out. Its
    // answers may still be open, and several transactions can therefore be unanswered at once.
    bool handed = co_await self->handOut(std::move(*got));
    if (!handed) break;
  }
  soft.second();
  co_await self->shutdown();
}

// Runs in the task of loop after the last handOut has returned, so no send is under way when the
// queues are closed. apiLoop still runs during the first wait, so a change can be applied until
// the soft stop below.
Task<void> dynamicFanOutOutputBroker::shutdown() {
  auto hard = shutSig_.HardStopCtx(Context());
  // Graceful: every upstream transaction handed out is answered first.
  (void)co_await pendingAcks_.Wait(hard.first);
  // Changes end here, so the table is not walked while one is applied.
  shutSig_.TriggerSoftStop();
  (void)co_await apiTask_.Wait();
  std::map<std::string, outputWithTSChan> all = children();
  for (auto& c : all) {
    // Every queue is closed before the first child is waited for, so the children finish side by
    // side.
    c.second.tsChan->Close();
    if (shutSig_.IsHardStopSignalled()) c.second.output->TriggerCloseNow();
  }
  for (auto& c : all) {
    Error err = co_await c.second.output->WaitForClose(hard.first);
    if (err) {
      // The hard stop: what is still closing is closed at once and not waited for.
      for (auto& rest : all) rest.second.output->TriggerCloseNow();
      break;
    }
  }
  hard.second();
  {
    std::lock_guard<std::mutex> lock(tableMu_);
    // The children are released before the stop is announced, so whoever returns from WaitForClose
    // finds the table empty.
    outputs_.clear();
  }
  shutSig_.TriggerHasStopped();
}

namespace {

// A child behind the indefinite-retry layer with the default back-off.
StreamedPtr WithRetries(const bundle::NewManagementPtr& mgr, StreamedPtr child) {
  return pure::newIndefiniteRetry(mgr, std::move(child));
}

// The update callback: the posted configuration becomes a new output, installed under label.
Task<Error> dynamicOutputUpdate(std::weak_ptr<dynamicState> weakState,
                                std::weak_ptr<dynamicFanOutOutputBroker> weak, Context ctx,
                                std::string label, std::string body) {
  // Both are locked before anything is built, so a broker that is gone costs no new output.
  std::shared_ptr<dynamicState> state = weakState.lock();
  std::shared_ptr<dynamicFanOutOutputBroker> broker = weak.lock();
  if (!state || !broker) co_return component::ErrTypeClosed();
  Result<value::Value> parsed = state->ParseBody(body);
  if (!parsed.ok()) co_return parsed.error();
  Result<component::output::Config> oc =
      component::output::FromAny(*state->mgr->Environment(), *parsed);
  if (!oc.ok()) co_return oc.error();
  Result<StreamedPtr> out = state->mgr->IntoPath({"dynamic", "outputs", label})->NewOutput(*oc);
  if (!out.ok()) co_return out.error();
  StreamedPtr wrapped = WithRetries(state->mgr, std::move(*out));
  // Set before SetOutput, because apiLoop calls onAdd_, and with it RecordStart, before it sends
  // its answer.
  state->SetPending(label, dynOutputAnyToYAMLConf(*parsed, *state->mgr->Environment()));
  Error err = co_await broker->SetOutput(ctx, label, wrapped);
  if (err) {
    state->log->Error("Failed to set output '%v': %v", label, err.message());
    state->ErasePending(label);
  }
  co_return err;
}

// The delete callback: the output under label is removed.
Task<Error> dynamicOutputDelete(std::weak_ptr<dynamicState> weakState,
                                std::weak_ptr<dynamicFanOutOutputBroker> weak, Context ctx,
                                std::string label) {
  std::shared_ptr<dynamicState> state = weakState.lock();
  std::shared_ptr<dynamicFanOutOutputBroker> broker = weak.lock();
  if (!state || !broker) co_return component::ErrTypeClosed();
  // A null output asks for a removal only; a label that is not in the table gives success.
  Error err = co_await broker->SetOutput(ctx, label, nullptr);
  if (err) state->log->Error("Failed to close output '%v': %v", label, err.message());
  co_return err;
}

}  // namespace

Result<StreamedPtr> newDynamicOutputFromParsed(const docs::ParsedConfig& conf,
                                               bundle::NewManagementPtr mgr) {
  VT_ASSIGN_OR_RETURN(std::string prefix, conf.FieldString({"prefix"}));
  VT_ASSIGN_OR_RETURN(auto confs, conf.FieldAnyMap({"outputs"}));
  std::map<std::string, StreamedPtr> outputs;
  for (const auto& c : confs) {
    VT_ASSIGN_OR_RETURN(component::output::Config oc,
                        component::output::FromAny(*mgr->Environment(), c.second.Raw()));
    VT_ASSIGN_OR_RETURN(StreamedPtr out, mgr->IntoPath({"outputs", c.first})->NewOutput(oc));
    outputs.emplace(c.first, WithRetries(mgr, std::move(out)));
  }
  auto state = std::make_shared<dynamicState>(mgr);
  // Must come before New, which calls RecordStart through onAdd_ for each child it starts.
  for (const auto& c : confs) {
    state->SetPending(c.first, dynOutputAnyToYAMLConf(c.second.Raw(), *mgr->Environment()));
  }
  VT_ASSIGN_OR_RETURN(std::shared_ptr<dynamicFanOutOutputBroker> broker,
                      dynamicFanOutOutputBroker::New(
                          std::move(outputs), mgr->Logger(),
                          [state](const std::string& label) { state->RecordStart(label); },
                          [state](const std::string& label) { state->RecordStop(label); }));
  wireDynamic(state, broker, dynamicOutputUpdate, dynamicOutputDelete, prefix,
              api::DynamicKind::kOutputs);
  return StreamedPtr(std::move(broker));
}

}  // namespace morva::impl::io
