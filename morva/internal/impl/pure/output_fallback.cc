/*
 * Sends each batch to an ordered list of outputs, moving on to the next one when an output fails.
 * Loop registers every upstream transaction in pending_ and hands it to the first tier with an ack
 * function that leads to OnResult. From there the acks drive the work: OnResult either passes what
 * failed to the next tier or answers upstream. Loop does not wait for answers, so several
 * transactions can be on their way down at once, each with its own Tiered state. At shutdown the
 * tier queues stay open until pending_ is empty or the hard stop comes, and whatever is left is
 * then failed.
 */
#include "morva/internal/impl/pure/output_fallback.h"

#include <set>
#include <utility>

#include "morva/internal/batch/error.h"
#include "morva/internal/impl/pure/packed_failure.h"
#include "morva/internal/message/sort_group.h"

namespace morva::impl::pure {

using component::TransactionQueuePtr;
using component::output::StreamedPtr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec FallbackOutputSpec() {
  docs::ComponentSpec s = UtilitySpec(
      docs::TypeOutput, "fallback",
      "Attempts to send each message to a child output, starting from the first output on the "
      "list. If an output attempt fails then the next output in the list is attempted, and so "
      "on.",
      "This pattern is useful for triggering events in the case where certain output targets "
      "have broken. For example, if you had an output type `http_client` but wished to reroute "
      "messages whenever the endpoint becomes unreachable you could use this pattern:\n\n"
      "```yaml\noutput:\n  fallback:\n    - http_client:\n        url: http://foo:4195/post/might/"
      "become/unreachable\n        retries: 3\n        retry_period: 1s\n    - http_client:\n"
      "        url: http://bar:4196/somewhere/else\n        retries: 3\n        retry_period: 1s\n"
      "      processors:\n        - mapping: 'root = \"failed to send this message to foo: \" + "
      "content()'\n    - file:\n        path: /usr/local/morva/everything_failed.jsonl\n```\n\n"
      "### Metadata\n\nWhen a given output fails the message routed to the following output will "
      "have a metadata value named `fallback_error` containing a string error message outlining "
      "the cause of the failure. The content of this string will depend on the particular "
      "output and can be used to enrich the message or provide information used to broker the "
      "data to an appropriate output using something like a `switch` output.\n\n### Batching\n\n"
      "When an output within a fallback sequence uses batching, like so:\n\n```yaml\noutput:\n"
      "  fallback:\n    - aws_dynamodb:\n        table: foo\n        string_columns:\n"
      "          id: ${!json(\"id\")}\n          content: ${!content()}\n        batching:\n"
      "          count: 10\n          period: 1s\n    - file:\n        path: /usr/local/morva/"
      "failed_stuff.jsonl\n```\n\nMorva makes a best attempt at inferring which specific messages "
      "of the batch failed, and only propagates those individual messages to the next fallback "
      "tier.\n\nHowever, depending on the output and the error returned it is sometimes not "
      "possible to determine the individual messages that failed, in which case the whole batch "
      "is passed to the next tier in order to preserve at-least-once delivery guarantees.",
      docs::FieldOutput("", "").Array().HasDefault(value::Value::MakeArray()));
  s.Version = "1.0.0";
  return s;
}

// One upstream transaction on its way down the tiers; only the tier holding it touches it.
struct fallbackBroker::Tiered {
  Tiered(UpstreamOncePtr u, std::pair<message::SortGroup, message::Batch> tagged)
      : upstream(std::move(u)), batch(std::move(tagged.second)), group(tagged.first) {}
  UpstreamOncePtr upstream;
  // Position of the tier that holds the batch. It starts at 0 to match the send in Loop, and
  // OnResult moves it on by one with each answer.
  size_t index = 0;
  // The batch and its group change together: a tier's batch error is resolved through the group to
  // positions in this batch, so one without the other would pick the wrong messages.
  message::Batch batch;
  message::SortGroup group;
};

namespace {

message::Batch WithFallbackError(const message::Batch& b, const std::string& text) {
  message::Batch out = b.ShallowCopy();
  for (size_t i = 0; i < out.Len(); ++i) {
    // The key is set on a copy of each part, which then replaces the part in the copied batch, so
    // the batch held for later tiers is not the one being edited.
    message::Part p = out.At(i).ShallowCopy();
    p.MetaSetMut("fallback_error", value::Value::String(text));
    out.Set(i, std::move(p));
  }
  return out;
}

}  // namespace

message::Batch FallbackNextBatch(message::Batch& batch, message::SortGroup& group,
                                 const Error& err) {
  const batch::Error* be = vt::core::As<batch::Error>(err);
  // The whole batch moves on when there is nothing to narrow, when the error does not say which
  // messages failed, or when FailsPackedMessage reports true. `batch` and `group` stay as they
  // were, so the next failure is resolved against the same messages.
  if (batch.Len() <= 1 || !be || FailsPackedMessage(*be, group, batch)) {
    return WithFallbackError(batch, err.message());
  }
  std::vector<message::Part> failed;
  std::set<size_t> seen;
  be->WalkPartsBySource(group, batch, [&](size_t index, message::Part&, const Error& e) {
    // Entries without an error, positions outside the batch and repeats are passed over. If a
    // batch of a, b, c fails with position 2 named twice and position 1 listed without an error,
    // only c is kept, and it is kept once.
    if (!e || index >= batch.Len() || !seen.insert(index).second) return true;
    message::Part p = batch.At(index).ShallowCopy();
    p.MetaSetMut("fallback_error", value::Value::String(e.message()));
    failed.push_back(std::move(p));
    return true;
  });
  // An error that names no usable message still means that something failed, so the whole batch
  // goes on rather than none of it.
  if (failed.empty()) return WithFallbackError(batch, err.message());
  message::Batch narrowed(std::move(failed));
  // The narrowed batch needs a group of its own, because the next tier's errors will refer to
  // positions in it: c, at position 2 before, is now at position 0.
  std::pair<message::SortGroup, message::Batch> tagged = message::NewSortGroup(narrowed);
  group = tagged.first;
  batch = tagged.second;
  return batch.ShallowCopy();
}

Result<std::shared_ptr<fallbackBroker>> fallbackBroker::New(std::vector<StreamedPtr> outputs) {
  // The field defaults to an empty list, which is refused here; Loop sends to tier 0 without
  // checking that there is one.
  if (outputs.empty()) return ErrBrokerNoOutputs();
  std::shared_ptr<fallbackBroker> b(new fallbackBroker());
  b->outputs_ = std::move(outputs);
  auto stop = b->shutSig_.SoftStopCtx(Context());
  b->stopCtx_ = stop.first;
  b->releaseStopCtx_ = stop.second;
  // The queues line up with outputs_, so a tier's position selects its queue in Loop and OnResult.
  VT_ASSIGN_OR_RETURN(b->outputTSChans_, ConsumeEach(b->outputs_));
  return b;
}

Error fallbackBroker::Consume(TransactionQueuePtr queue) {
  VT_RETURN_IF_ERROR(ClaimStart(mu_, transactions_, queue));
  vt::core::Spawn(Loop(shared_from_this(), std::move(queue)));
  return Error();
}

message::Transaction fallbackBroker::ForTier(std::shared_ptr<fallbackBroker> self,
                                             std::shared_ptr<Tiered> st, message::Batch b) {
  // The closure shares ownership of the broker and the tier state, so both outlive a tier that
  // answers late.
  message::AckFunc report = [self, st](Context ctx, Error err) {
    return OnResult(self, st, std::move(ctx), std::move(err));
  };
  return message::NewTransactionFunc(std::move(b), std::move(report));
}

Task<Error> fallbackBroker::OnResult(std::shared_ptr<fallbackBroker> self,
                                     std::shared_ptr<Tiered> st, Context ctx, Error err) {
  // The transaction may already have been answered, for instance by FailAll during shutdown; a
  // late failure must not start another tier on it.
  if (st->upstream->Answered()) co_return Error();
  ++st->index;
  // After the last tier the index equals the number of tiers, so its error falls through to the
  // upstream ack. With two tiers, the first failure gives index 1 and goes on, the second gives 2
  // and is reported.
  if (err && st->index < self->outputTSChans_.size()) {
    message::Batch next = FallbackNextBatch(st->batch, st->group, err);
    auto until = shutdown::ContextUntil(ctx, self->shutSig_.SoftStopEvent());
    message::Transaction t = ForTier(self, st, std::move(next));
    // Once this send succeeds, the next tier may answer at any moment and change the state, so
    // `st` is not touched afterwards. The tier that failed gets a success as its ack result,
    // because the batch now belongs to the next one.
    Error sent = co_await self->outputTSChans_[st->index]->Send(until.first, std::move(t));
    until.second();
    if (!sent) co_return Error();
    // Left for the closing loop, which fails what the tiers never answered.
    if (ctx.IsDone()) co_return ctx.Err();
    co_return Error("fallback output is shutting down");
  }
  // Claim settles the race with the closing loop: whoever gets it sends the single upstream
  // answer, and the other side does nothing.
  if (!st->upstream->Claim()) co_return Error();
  Error acked = co_await st->upstream->AckClaimed(ctx, std::move(err));
  // Removed only after the ack has finished, so the closing loop's wait for an empty set also
  // covers acks still under way.
  self->pending_.Done(st->upstream);
  co_return acked;
}

Task<void> fallbackBroker::Loop(std::shared_ptr<fallbackBroker> self, TransactionQueuePtr in) {
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(self->stopCtx_);
    if (!got.ok()) break;
    UpstreamOncePtr u = self->pending_.Add(std::move(*got));
    message::Batch upstream = u->Transaction().Payload;
    auto st = std::make_shared<Tiered>(u, message::NewSortGroup(upstream));
    message::Transaction t = ForTier(self, st, st->batch.ShallowCopy());
    // If the stop interrupts this send, the transaction is already in pending_, so FailAll below
    // still answers it.
    if (co_await self->outputTSChans_[0]->Send(self->stopCtx_, std::move(t))) break;
  }
  // A closed upstream lets the tiers finish what they hold; the hard stop cuts them off, and
  // what they never answered is failed, so that the source delivers it again.
  auto hard = shutdown::ContextUntil(Context(), self->shutSig_.HardStopEvent());
  (void)co_await self->pending_.WaitEmpty(hard.first);
  hard.second();
  // The queues close only after the wait above, since until then a failing tier may need to send
  // to the next one.
  for (const auto& q : self->outputTSChans_) q->Close();
  (void)co_await closeAllOutputs(Context(), self->outputs_);
  // Runs after the tiers have closed, so that an answer they gave while closing takes precedence
  // over this failure.
  co_await self->pending_.FailAll(component::ErrTypeClosed());
  self->releaseStopCtx_();
  self->shutSig_.TriggerHasStopped();
}

}  // namespace morva::impl::pure
