/*
 * Sends a failed batch to the wrapped output again after growing waits, and answers its sender
 * once it is delivered, given up or caught by the hard stop. Loop takes a transaction, registers
 * it in pending_ and calls Send; the child's result arrives in OnResult, which either answers
 * upstream or spawns RetryAfter, and that calls Send again. errorLoop_ counts the batches that
 * have failed and are not yet finished, and Loop holds back until it is zero. Back-off waits,
 * sends and receives run on hardCtx_, so a hard stop ends them.
 */
#include "morva/internal/impl/pure/output_retry.h"

#include <optional>
#include <utility>

#include "pkg/xretry/exponential.h"

namespace morva::impl::pure {

using component::TransactionQueuePtr;
using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec RetryOutputSpec() {
  docs::FieldSpecs fields = retries::CommonRetryBackOffFields(0, "500ms", "3s", "0s");
  fields.push_back(docs::FieldOutput("output", "A child output."));
  return UtilitySpec(
      docs::TypeOutput, "retry",
      "Attempts to write messages to a child output and if the write fails for any reason the "
      "message is retried either until success or, if the retries or max elapsed time fields "
      "are non-zero, either is reached.",
      "All messages in morva are always retried on an output error, but this would usually "
      "involve propagating the error back to the source of the message, whereby it would be "
      "reprocessed before reaching the output layer once again.\n\nThis output type is useful "
      "whenever we wish to avoid reprocessing a message on the event of a failed send. We might, "
      "for example, have a deduplication processor that we want to avoid reapplying to the same "
      "message more than once in the pipeline.\n\nRather than retrying the same output you may "
      "wish to retry the send using a different output target (a dead letter queue). In which "
      "case you should instead use the `fallback` output type.",
      docs::FieldComponent().WithChildren(std::move(fields)));
}

// One upstream transaction on its way through the child: its answer, and its back-off once it
// has failed.
struct indefiniteRetry::Attempt {
  UpstreamOncePtr upstream;
  std::unique_ptr<vt::xretry::BackOff> backoff;  // made at the first failure
  Duration base{0};                              // the base of the next wait
  bool capped = false;
};

std::shared_ptr<indefiniteRetry> newIndefiniteRetry(component::ObservabilityPtr obs,
                                                    retries::BackOffCtor ctor, RetryShape shape,
                                                    component::output::StreamedPtr wrapped,
                                                    vt::core::Clock& clock) {
  std::shared_ptr<indefiniteRetry> r(new indefiniteRetry());
  r->wrapped_ = std::move(wrapped);
  r->clock_ = &clock;
  r->shape_ = shape;
  // The passed shape is dropped here, as it has to describe the back-off in use and that is now
  // the default one.
  if (!ctor) {
    r->shape_ = RetryShape();
    // Both this closure and clock_ hold the clock by plain pointer, so it must outlive the layer.
    vt::core::Clock* c = &clock;
    ctor = [c]() -> std::unique_ptr<vt::xretry::BackOff> {
      vt::xretry::ExponentialSettings s;
      s.initial_interval = std::chrono::milliseconds(500);
      s.max_interval = std::chrono::seconds(3);
      s.max_elapsed_time = Duration(0);
      return std::make_unique<vt::xretry::ExponentialBackOff>(s, *c);
    };
  }
  r->backoffCtor_ = std::move(ctor);
  r->log_ = obs->Logger();
  r->retries_ = obs->Metrics()->GetCounter("output_retries");
  auto hard = r->shutSig_.HardStopCtx(Context());
  r->hardCtx_ = hard.first;
  r->releaseHardCtx_ = hard.second;
  return r;
}

Error indefiniteRetry::Consume(TransactionQueuePtr queue) {
  {
    // transactionsIn_ doubles as the started mark. It is set only after the child has accepted its
    // queue, so a failed start leaves it null.
    std::lock_guard lock(mu_);
    if (transactionsIn_) return component::ErrAlreadyStarted();
    VT_RETURN_IF_ERROR(wrapped_->Consume(transactionsOut_));
    transactionsIn_ = queue;
  }
  vt::core::Spawn(Loop(shared_from_this(), std::move(queue)));
  return Error();
}

void indefiniteRetry::Finish(const Attempt& a) {
  pending_.Done(a.upstream);
  // Balances the single Inc that OnResult makes at the first failure; a batch delivered at the
  // first try was never counted.
  if (a.backoff) errorLoop_.Dec();
}

Task<bool> indefiniteRetry::Send(std::shared_ptr<indefiniteRetry> self,
                                 std::shared_ptr<Attempt> a) {
  message::AckFunc report = [self, a](Context, Error err) { return OnResult(self, a, err); };
  // Each send copies the payload that `upstream` still holds, so every retry hands over the whole
  // batch again.
  message::Transaction t =
      message::NewTransactionFunc(a->upstream->Transaction().Payload.ShallowCopy(), report);
  Error sent = co_await self->transactionsOut_->Send(self->hardCtx_, std::move(t));
  co_return !sent;
}

Task<Error> indefiniteRetry::OnResult(std::shared_ptr<indefiniteRetry> self,
                                      std::shared_ptr<Attempt> a, Error err) {
  // Answered already when the hard stop failed it.
  if (a->upstream->Answered()) co_return Error();
  if (!err) {
    // Claim settles the race with FailAll at the hard stop: only the side that wins it answers.
    // Finish comes after the answer, so the loop cannot see pending_ empty while the sender is
    // still unanswered.
    if (a->upstream->Claim()) (void)co_await a->upstream->AckClaimed(self->hardCtx_, Error());
    self->Finish(*a);
    co_return Error();
  }
  if (!a->backoff) {
    a->backoff = self->backoffCtor_();
    a->base = self->shape_.initial;
    self->errorLoop_.Inc();
  }
  std::optional<Duration> wait = a->backoff->NextBackOff();
  // No further wait means that a limit was reached. The sender then gets the general failed-send
  // error, and the child's own error goes to the log only.
  if (!wait) {
    self->log_->Error("Failed to send message: %v\n", err);
    if (a->upstream->Claim()) {
      (void)co_await a->upstream->AckClaimed(self->hardCtx_, component::ErrFailedSend());
    }
    self->Finish(*a);
    co_return Error();
  }
  self->log_->Warn("Failed to send message: %v\n", err);
  self->retries_->Incr(1);
  // `base` has no random spread, unlike the wait itself. With the defaults it is 500, 750, 1125,
  // 1687.5 and 2531.25 ms at the first five failures; the next step, 3796.875, is cut to 3000, so
  // the sixth failure logs this warning.
  if (!a->capped && a->base >= self->shape_.max) {
    a->capped = true;
    self->log_->Warn(
        "Retries of a message have reached the longest back-off of %v and the output still "
        "fails: %v",
        self->shape_.max, err);
  }
  Duration grown = std::chrono::duration_cast<Duration>(a->base * 1.5);
  a->base = a->base * 1.5 >= self->shape_.max ? self->shape_.max : grown;
  // Spawned, so that the child's acknowledgement call returns now and is not held for the length
  // of the wait.
  vt::core::Spawn(RetryAfter(self, a, *wait));
  co_return Error();
}

Task<void> indefiniteRetry::RetryAfter(std::shared_ptr<indefiniteRetry> self,
                                       std::shared_ptr<Attempt> a, Duration wait) {
  Error slept = co_await vt::core::Sleep(self->hardCtx_, wait, *self->clock_);
  if (slept) co_return;  // the hard stop: the closing loop answers the transaction
  (void)co_await Send(self, a);
}

Task<void> indefiniteRetry::Loop(std::shared_ptr<indefiniteRetry> self, TransactionQueuePtr in) {
  for (;;) {
    if (self->shutSig_.IsSoftStopSignalled()) break;
    // While a transaction is being retried no new one is taken.
    if (co_await self->errorLoop_.WaitZero(self->hardCtx_)) break;
    // A batch already with the child can fail while this receive is waiting, so one more
    // transaction may still get in.
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(self->hardCtx_);
    if (!got.ok()) break;
    auto a = std::make_shared<Attempt>();
    a->upstream = self->pending_.Add(std::move(*got));
    // On false the attempt stays in pending_, where FailAll below answers it.
    if (!co_await Send(self, a)) break;
  }
  // Without the hard stop every taken transaction finishes its retries and is answered; at the
  // hard stop those still open are failed, so that their source delivers them again.
  (void)co_await self->pending_.WaitEmpty(self->hardCtx_);
  co_await self->pending_.FailAll(component::ErrTypeClosed());
  // The child's queue has to stay open until here, since retries send on it for as long as
  // pending_ holds a batch.
  self->transactionsOut_->Close();
  self->wrapped_->TriggerCloseNow();
  (void)co_await self->wrapped_->WaitForClose(Context());
  self->releaseHardCtx_();
  // Signalled last, as WaitForClose returns on it and the child must have closed by then.
  self->shutSig_.TriggerHasStopped();
}

Result<component::output::StreamedPtr> retryOutputFromConfig(const docs::ParsedConfig& conf,
                                                             component::ObservabilityPtr obs,
                                                             component::output::StreamedPtr child,
                                                             vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(retries::BackOffCtor ctor,
                      retries::CommonRetryBackOffCtorFromParsed(conf, clock));
  // Read from the same fields as the back-off, so that the warning about the longest wait matches
  // the waits in use.
  RetryShape shape;
  VT_ASSIGN_OR_RETURN(shape.initial,
                      retries::fieldDurationOrEmptyStr(conf, {"backoff", "initial_interval"}));
  VT_ASSIGN_OR_RETURN(shape.max,
                      retries::fieldDurationOrEmptyStr(conf, {"backoff", "max_interval"}));
  return component::output::StreamedPtr(
      newIndefiniteRetry(std::move(obs), std::move(ctor), shape, std::move(child), clock));
}

}  // namespace morva::impl::pure
