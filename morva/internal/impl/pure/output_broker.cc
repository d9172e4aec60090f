/*
 * Spreads one stream of transactions over several child outputs, and builds those children and the
 * batching in front of them from config. Except for the greedy pattern, a loop takes each
 * transaction from the input queue and passes it to the pattern's Handle, which sends it on to the
 * children's queues. The fan-out patterns keep the upstream transaction in `pending_` and combine
 * the children's reports into a single answer, while round robin lets the chosen child answer
 * directly. Greedy has no loop, because its children all read the input queue themselves. On the
 * way out, the loop closes the children before it fails whatever is still pending.
 */
#include "morva/internal/impl/pure/output_broker.h"

#include <utility>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/output/batcher/batcher.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/impl/pure/output_retry.h"
#include "morva/internal/value/value.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

using component::TransactionQueue;
using component::TransactionQueuePtr;
using component::output::StreamedPtr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The pattern options must match the names compared in brokerOutputFromParsed, which returns an
// error for one it does not know.
docs::ComponentSpec BrokerOutputSpec() {
  using value::Value;
  docs::ComponentSpec s = UtilitySpec(
      docs::TypeOutput, "broker",
      "Allows you to route messages to multiple child outputs using a range of brokering "
      "patterns.",
      "Processors can be listed to apply across individual outputs or all outputs:\n\n"
      "```yaml\noutput:\n  broker:\n    pattern: fan_out\n    outputs:\n      - resource: foo\n"
      "      - resource: bar\n        # Processors only applied to messages sent to bar.\n"
      "        processors:\n          - resource: bar_processor\n\n"
      "  # Processors applied to messages sent to all brokered outputs.\n  processors:\n"
      "    - resource: general_processor\n```",
      docs::FieldComponent().WithChildren({
          docs::FieldInt("copies", "The number of copies of each configured output to spawn.")
              .Advanced()
              .HasDefault(Value::Int(1)),
          docs::FieldString("pattern", "The brokering pattern to use.")
              .HasOptions({"fan_out", "fan_out_fail_fast", "fan_out_sequential",
                           "fan_out_sequential_fail_fast", "round_robin", "greedy"})
              .HasDefault(Value::String("fan_out")),
          docs::FieldOutput("outputs", "A list of child outputs to broker.").Array(),
          batch::policy::FieldSpec(),
      }));
  s.Footnotes =
      "## Patterns\n\n### `fan_out`\n\nWith the fan out pattern all outputs will be sent every "
      "message that passes through the broker. Back pressure from any output blocks all "
      "subsequent messages, and a failing output is retried until it succeeds or the service "
      "shuts down, so that a good output never receives duplicates caused by a bad one.\n\n"
      "### `fan_out_fail_fast`\n\nThe same as `fan_out` except that output failures are not "
      "retried: the first one goes back to the input.\n\n### `fan_out_sequential`\n\nSimilar to "
      "the fan out pattern except outputs are written to sequentially, meaning an output is only "
      "written to once the preceding output has confirmed receipt of the same message. Failing "
      "outputs are retried as with `fan_out`.\n\n### `fan_out_sequential_fail_fast`\n\nThe same "
      "as `fan_out_sequential` except that output failures are not retried.\n\n"
      "### `round_robin`\n\nWith the round robin pattern each message will be assigned a single "
      "output following their order. If an output applies back pressure this will block all "
      "subsequent messages.\n\n### `greedy`\n\nThe greedy pattern results in higher output "
      "throughput at the cost of potentially disproportionate message allocations to those "
      "outputs. Each message is sent to a single output, which is determined by allowing "
      "outputs to claim messages as soon as they are able to process them.";
  return s;
}

namespace {

// The answer a forward gives up with once the broker is stopping.
const Error& ErrShuttingDown() {
  static const Error e("component is shutting down");
  return e;
}

// A child's failure as the answer for the whole batch. A child that failed only some messages
// speaks for itself alone: while other children have not delivered the rest, passing its
// per-message record on would tell the input that they were.
Error FailsWholeBatch(Error err) {
  // An ordinary error passes through as it is. A batch error is reduced to its cause, or to its
  // message text when it has none. For example, if one of three messages failed, the input then
  // sees all three as failed and can send them all again.
  const batch::Error* be = vt::core::As<batch::Error>(err);
  if (be == nullptr) return err;
  return be->Unwrap() ? be->Unwrap() : Error(err.message());
}

}  // namespace

component::ConnectionStatuses loopingBroker::ConnectionStatus() const {
  return ConcatStatuses(outputs_);
}

// Must finish before Consume, because the loop uses both the hard-stop context and the child
// queues prepared here. A child that cannot be started makes the subclass's New fail.
Error loopingBroker::Start(std::vector<StreamedPtr> outputs) {
  outputs_ = std::move(outputs);
  auto hard = shutSig_.HardStopCtx(Context());
  hardCtx_ = hard.first;
  releaseHardCtx_ = hard.second;
  VT_ASSIGN_OR_RETURN(outputTSChans_, ConsumeEach(outputs_));
  return Error();
}

// The loop owns a reference to the broker, so the broker outlives its last outside owner until
// shutdown is done.
Error loopingBroker::Consume(TransactionQueuePtr queue) {
  VT_RETURN_IF_ERROR(ClaimStart(mu_, transactions_, queue));
  vt::core::Spawn(Loop(shared_from_this(), std::move(queue)));
  return Error();
}

// Ends when the input queue has nothing more to give, when a hard stop cancels hardCtx_, or when
// Handle returns false because a send failed. All three ways lead through the same shutdown steps.
Task<void> loopingBroker::Loop(std::shared_ptr<loopingBroker> self, TransactionQueuePtr in) {
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(self->hardCtx_);
    if (!got.ok()) break;
    if (!co_await self->Handle(std::move(*got))) break;
  }
  // This has to come before the queues are closed: the sequential pattern sends to its later
  // children from ack callbacks, so closing first would strand batches halfway through the
  // sequence. A hard stop cuts the wait short.
  if (self->WaitsForAcks()) (void)co_await self->pending_.WaitEmpty(self->hardCtx_);
  // Closing the queues tells the children that no more input follows. They are then closed under a
  // fresh context, not hardCtx_, which may already be cancelled here.
  for (const auto& q : self->outputTSChans_) q->Close();
  (void)co_await closeAllOutputs(Context(), self->outputs_);
  // What the children never answered is failed, so that the source delivers it again.
  co_await self->pending_.FailAll(component::ErrTypeClosed());
  // The stopped signal comes last, so whoever waits for it finds the children closed and the
  // pending transactions answered.
  self->releaseHardCtx_();
  self->shutSig_.TriggerHasStopped();
}

Result<std::shared_ptr<fanOutOutputBroker>> fanOutOutputBroker::New(
    std::vector<StreamedPtr> outputs, bool children_copy) {
  std::shared_ptr<fanOutOutputBroker> b(new fanOutOutputBroker());
  b->childrenCopy_ = children_copy;
  VT_RETURN_IF_ERROR(b->Start(std::move(outputs)));
  return b;
}

// Returns false only when a send fails, which ends the loop. The loop waits for each child to take
// the batch but not for its ack, so several batches can be in flight.
Task<bool> fanOutOutputBroker::Handle(message::Transaction t) {
  UpstreamOncePtr u = pending_.Add(std::move(t));
  // Shared by all reports of this batch and set to the full child count before the first send,
  // since a fast child may report while later ones are still being sent to.
  auto remaining = std::make_shared<std::atomic<int64_t>>(outputs_.size());
  auto self = std::static_pointer_cast<fanOutOutputBroker>(shared_from_this());
  for (const auto& q : outputTSChans_) {
    message::AckFunc report = [self, u, remaining](Context, Error err) {
      return OnResult(self, u, remaining, std::move(err));
    };
    // With `childrenCopy_` set, the children get the same payload, because each copies it before
    // working on it. Otherwise each child gets its own shallow copy here.
    const message::Batch& payload = u->Transaction().Payload;
    message::Transaction child = message::NewTransactionFunc(
        childrenCopy_ ? payload : payload.ShallowCopy(), std::move(report));
    // A child that does not take the batch holds up the ones after it and all later batches, which
    // is the pattern's back pressure. If the send fails, the batch stays in `pending_` and is
    // answered by the loop's FailAll.
    if (co_await q->Send(hardCtx_, std::move(child))) co_return false;
  }
  co_return true;
}

Task<Error> fanOutOutputBroker::OnResult(std::shared_ptr<fanOutOutputBroker> self,
                                         UpstreamOncePtr u,
                                         std::shared_ptr<std::atomic<int64_t>> remaining,
                                         Error err) {
  // fetch_sub returns the value before the subtraction, so 1 marks the last success. Three
  // successful children see 3, 2 and 1, and only the third goes on to answer upstream. An error
  // skips the count and goes on at once.
  if (!err && remaining->fetch_sub(1) != 1) co_return Error();
  // Only one report may answer the input. A later failure finds the batch claimed and is dropped.
  if (!u->Claim()) co_return Error();
  // Only successes count down, so one left means every other child delivered the batch.
  if (err && remaining->load() != 1) err = FailsWholeBatch(std::move(err));
  // The result of the upstream ack goes back to the child whose report completed the batch. Done
  // follows the ack, so a wait on `pending_` also covers an ack still under way.
  Error acked = co_await u->AckClaimed(self->hardCtx_, std::move(err));
  self->pending_.Done(u);
  co_return acked;
}

Result<std::shared_ptr<fanOutSequentialOutputBroker>> fanOutSequentialOutputBroker::New(
    std::vector<StreamedPtr> outputs) {
  std::shared_ptr<fanOutSequentialOutputBroker> b(new fanOutSequentialOutputBroker());
  VT_RETURN_IF_ERROR(b->Start(std::move(outputs)));
  return b;
}

// Binds the child's index into the ack callback. That index is all OnResult needs to find the next
// child, so no other record of progress is kept.
message::Transaction fanOutSequentialOutputBroker::ForChild(
    std::shared_ptr<fanOutSequentialOutputBroker> self, UpstreamOncePtr u, size_t index) {
  message::AckFunc report = [self, u, index](Context ctx, Error err) {
    return OnResult(self, u, index, std::move(ctx), std::move(err));
  };
  // Every child of the sequence receives the upstream batch itself.
  return message::NewTransactionFunc(u->Transaction().Payload, std::move(report));
}

// Sends to the first child only, and the acks drive the rest of the sequence from OnResult. The
// loop can therefore take the next batch while earlier ones are still moving through the children.
Task<bool> fanOutSequentialOutputBroker::Handle(message::Transaction t) {
  UpstreamOncePtr u = pending_.Add(std::move(t));
  auto self = std::static_pointer_cast<fanOutSequentialOutputBroker>(shared_from_this());
  message::Transaction first = ForChild(self, u, 0);
  co_return !co_await outputTSChans_[0]->Send(hardCtx_, std::move(first));
}

// Each success forwards the batch to the next child, and the last success or the first error
// answers the input. With three children, success at index 0 sends to 1, success at 1 sends to 2,
// and at index 2 `next` equals the size, so the upstream ack follows.
Task<Error> fanOutSequentialOutputBroker::OnResult(
    std::shared_ptr<fanOutSequentialOutputBroker> self, UpstreamOncePtr u, size_t index,
    Context ctx, Error err) {
  // The batch may have been answered already, for instance by FailAll during shutdown, and must
  // then not travel further.
  if (u->Answered()) co_return Error();
  size_t next = index + 1;
  if (!err && next < self->outputTSChans_.size()) {
    if (self->shutSig_.IsHardStopSignalled()) co_return ErrShuttingDown();
    // The forward may block on a full child, so it gives up either when the reporting child's own
    // context ends or on a hard stop. The second member releases the combined context and is
    // called on both outcomes.
    auto until = shutdown::ContextUntil(ctx, self->shutSig_.HardStopEvent());
    message::Transaction t = ForChild(self, u, next);
    Error sent = co_await self->outputTSChans_[next]->Send(until.first, std::move(t));
    until.second();
    if (!sent) co_return Error();
    // The combined context does not say which side ended it, so the causes are checked in turn:
    // hard stop, the caller's context, then the send's own error. The batch is not claimed on this
    // path and stays pending.
    if (self->shutSig_.IsHardStopSignalled()) co_return ErrShuttingDown();
    co_return ctx.IsDone() ? ctx.Err() : sent;
  }
  if (!u->Claim()) co_return Error();
  // The children after this one never received the batch.
  if (err && next < self->outputTSChans_.size()) err = FailsWholeBatch(std::move(err));
  // A batch error from the last child keeps its per-message detail, since all children before it
  // have delivered every message.
  Error acked = co_await u->AckClaimed(self->hardCtx_, std::move(err));
  self->pending_.Done(u);
  co_return acked;
}

Result<std::shared_ptr<roundRobinOutputBroker>> roundRobinOutputBroker::New(
    std::vector<StreamedPtr> outputs) {
  std::shared_ptr<roundRobinOutputBroker> b(new roundRobinOutputBroker());
  VT_RETURN_IF_ERROR(b->Start(std::move(outputs)));
  return b;
}

// The transaction goes to the child with its original ack, so the child answers the input itself
// and nothing enters `pending_`. `held` is a second handle on it, needed because the send moves
// `t` away.
Task<bool> roundRobinOutputBroker::Handle(message::Transaction t) {
  message::Transaction held = t;
  size_t i = next_;
  // The turn advances before the send and wraps at the end: three outputs are used as 0, 1, 2, 0.
  // Only the loop calls Handle, one transaction at a time, so the index needs no lock.
  next_ = (next_ + 1) % outputTSChans_.size();
  if (!co_await outputTSChans_[i]->Send(hardCtx_, std::move(t))) co_return true;
  // Never taken by a child: answered here, so that the source delivers it again.
  (void)co_await held.Ack(Context(), component::ErrTypeClosed());
  co_return false;
}

component::ConnectionStatuses greedyOutputBroker::ConnectionStatus() const {
  return ConcatStatuses(outputs_);
}

// All children receive the same queue, so each transaction goes to whichever child takes it first.
// The broker never handles a transaction or an ack.
Error greedyOutputBroker::Consume(TransactionQueuePtr queue) {
  for (const auto& o : outputs_) VT_RETURN_IF_ERROR(o->Consume(queue));
  return Error();
}

void greedyOutputBroker::TriggerCloseNow() {
  for (const auto& o : outputs_) o->TriggerCloseNow();
}

// Waits for the children one after another under the same context, so its deadline bounds the
// total wait and not each child's. The first error ends the wait without asking the remaining
// children.
Task<Error> greedyOutputBroker::WaitForClose(Context ctx) {
  for (const auto& o : outputs_) {
    Error err = co_await o->WaitForClose(ctx);
    if (err) co_return err;
  }
  co_return Error();
}

// Each child is built under its own position in the config path: with the prefix `outputs`, the
// third element lands at outputs, 2. The first child that fails to build fails the whole list, and
// an empty list gives an empty result for the caller to judge.
Result<std::vector<StreamedPtr>> BuildOutputList(const docs::ParsedConfig& conf,
                                                 const docs::Path& path,
                                                 const bundle::NewManagementPtr& mgr,
                                                 std::vector<std::string> prefix) {
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> elems, conf.FieldAnyList(path));
  std::vector<StreamedPtr> outs;
  for (size_t i = 0; i < elems.size(); ++i) {
    VT_ASSIGN_OR_RETURN(component::output::Config oc,
                        component::output::FromAny(*mgr->Environment(), elems[i].Raw()));
    std::vector<std::string> at = prefix;
    at.push_back(std::to_string(i));
    VT_ASSIGN_OR_RETURN(StreamedPtr o, mgr->IntoPath(at)->NewOutput(oc));
    outs.push_back(std::move(o));
  }
  return outs;
}

Result<batch::policy::Deps> PolicyDeps(const batch::policy::Config& policy,
                                       const bundle::NewManagementPtr& mgr,
                                       vt::core::Clock& clock) {
  batch::policy::Deps deps;
  deps.logger = mgr->Logger();
  deps.metrics = mgr->Metrics();
  deps.mapping_env = mgr->TarquEnvironment();
  // Only a pointer is stored, so the clock must outlive the batcher that receives these
  // dependencies.
  deps.clock = &clock;
  for (size_t i = 0; i < policy.Processors.size(); i++) {
    VT_ASSIGN_OR_RETURN(component::processor::Config pconf,
                        component::processor::FromAny(*mgr->Environment(), policy.Processors[i]));
    bundle::NewManagementPtr at = mgr->IntoPath({"batching", "processors", std::to_string(i)});
    VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p, at->NewProcessor(pconf));
    deps.processors.push_back(std::move(p));
  }
  return deps;
}

// Returns `out` itself when the field is absent or the policy would never batch, so the extra
// layer exists only where it has work to do. The policy's processors are not built in those cases
// either.
Result<StreamedPtr> WithBatching(const docs::ParsedConfig& conf, const docs::Path& path,
                                 const bundle::NewManagementPtr& mgr, StreamedPtr out,
                                 vt::core::Clock& clock) {
  if (!conf.Contains(path)) return out;
  VT_ASSIGN_OR_RETURN(batch::policy::Config policy,
                      batch::policy::FromParsed(conf.Namespace(path)));
  if (policy.IsNoop()) return out;
  VT_ASSIGN_OR_RETURN(batch::policy::Deps deps, PolicyDeps(policy, mgr, clock));
  return component::output::batcher::NewFromConfig(policy, std::move(out), std::move(deps));
}

namespace {

// Builds one full set of children. It is called once per copy, so copies never share an output
// instance.
Result<std::vector<StreamedPtr>> BrokerChildren(const docs::ParsedConfig& conf,
                                                const bundle::NewManagementPtr& mgr, bool retry,
                                                vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(std::vector<StreamedPtr> outs,
                      BuildOutputList(conf, {"outputs"}, mgr, {"outputs"}));
  if (retry) {
    // Wrapping happens per child, so a failing output is retried alone and the others do not see
    // the batch again.
    for (auto& o : outs) o = newIndefiniteRetry(mgr, std::move(o), clock);
  }
  return outs;
}

}  // namespace

Result<StreamedPtr> brokerOutputFromParsed(const docs::ParsedConfig& conf,
                                           const bundle::NewManagementPtr& mgr,
                                           vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(int64_t copies, conf.FieldInt({"copies"}));
  VT_ASSIGN_OR_RETURN(std::string pattern, conf.FieldString({"pattern"}));
  if (conf.Contains({"batching"})) {
    // Checks the batching policy before any child is built. The parsed value is dropped here, and
    // WithBatching parses it again at the end.
    VT_RETURN_IF_ERROR(batch::policy::FromParsed(conf.Namespace({"batching"})).error());
  }
  bool retry = pattern == "fan_out" || pattern == "fan_out_sequential";
  VT_ASSIGN_OR_RETURN(std::vector<StreamedPtr> outs, BrokerChildren(conf, mgr, retry, clock));
  // Two copies of three outputs make six children. No outputs, or a copy count of zero or less,
  // gives a total that is not positive and is refused.
  int64_t total = copies * static_cast<int64_t>(outs.size());
  if (total <= 0) return ErrBrokerNoOutputs();
  // A single child needs no broker and is used directly. It already carries the retry layer if the
  // pattern asked for one.
  if (total == 1) return WithBatching(conf, {"batching"}, mgr, outs.front(), clock);
  // The first set already exists, so this runs one time fewer than `copies`. Whole sets are
  // appended, so outputs A and B with two copies line up as A, B, A, B, which is also the
  // round-robin order.
  for (int64_t left = copies; left > 1; --left) {
    VT_ASSIGN_OR_RETURN(std::vector<StreamedPtr> more, BrokerChildren(conf, mgr, retry, clock));
    outs.insert(outs.end(), more.begin(), more.end());
  }
  StreamedPtr b;
  if (pattern == "fan_out" || pattern == "fan_out_fail_fast") {
    // Behind the retry layer each output works on a copy made there.
    VT_ASSIGN_OR_RETURN(b, fanOutOutputBroker::New(std::move(outs), retry));
  } else if (pattern == "fan_out_sequential" || pattern == "fan_out_sequential_fail_fast") {
    VT_ASSIGN_OR_RETURN(b, fanOutSequentialOutputBroker::New(std::move(outs)));
  } else if (pattern == "round_robin") {
    VT_ASSIGN_OR_RETURN(b, roundRobinOutputBroker::New(std::move(outs)));
  } else if (pattern == "greedy") {
    b = std::make_shared<greedyOutputBroker>(std::move(outs));
  } else {
    return vt::core::Errorf("broker pattern was not recognised: %v", pattern);
  }
  // The batcher sits in front of the whole broker, so batches are formed once and the pattern then
  // works on finished batches.
  return WithBatching(conf, {"batching"}, mgr, std::move(b), clock);
}

}  // namespace morva::impl::pure
