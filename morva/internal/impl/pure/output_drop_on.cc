/*
 * Wraps a child output so that chosen failures are reported upstream as deliveries. The
 * constructor function turns the parsed fields into rules; Consume then starts the child on an
 * inner queue and spawns Loop. Loop carries one transaction at a time through Deliver, which
 * obtains the child's answer or a back-pressure error, and then Outcome, which decides whether
 * that error reaches upstream. The next message is not read until the current one has been acked,
 * so backPressured_ needs no lock. The hard-stop context cuts short the waits on both queues,
 * after which Loop closes the child and reports the stop.
 */
#include "morva/internal/impl/pure/output_drop_on.h"

#include <re2/re2.h>

#include <utility>

#include "morva/internal/impl/pure/compose.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::pure {

using component::TransactionQueuePtr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec DropOnOutputSpec() {
  using value::Value;
  // `error` carries a default and is read without asking whether it is set. `error_patterns` and
  // `back_pressure` are optional with no default, so newDropOnWriter asks Contains before it reads
  // them.
  docs::ComponentSpec s = UtilitySpec(
      docs::TypeOutput, "drop_on",
      "Attempts to write messages to a child output and if the write fails for one of a list of "
      "configurable reasons the message is dropped (acked) instead of being reattempted (or "
      "nacked).",
      "Regular morva outputs will apply back pressure when downstream services aren't "
      "accessible, and morva retries (or nacks) all messages that fail to be delivered. "
      "However, in some circumstances, or for certain output types, we instead might want to "
      "relax these mechanisms, which is when this output becomes useful.",
      docs::FieldComponent().WithChildren({
          docs::FieldBool("error",
                          "Whether messages should be dropped when the child output returns an "
                          "error of any type. For example, this could be when an `http_client` "
                          "output gets a 4XX response code. In order to instead drop only on "
                          "specific error patterns use the `error_matches` field instead.")
              .HasDefault(Value::Bool(false)),
          docs::FieldString("error_patterns",
                            "A list of regular expressions (re2) where if the child output "
                            "returns an error that matches any part of any of these patterns "
                            "the message will be dropped.",
                            {Value::MakeArray({Value::String("and that was really bad$")}),
                             Value::MakeArray({Value::String("roughly [0-9]+ issues occurred")})})
              .Array()
              .Optional()
              .AtVersion("1.0.0"),
          docs::FieldString(
              "back_pressure",
              "An optional duration string that determines the maximum length of time to wait "
              "for a given message to be accepted by the child output before the message should "
              "be dropped instead. The most common reason for an output to block is when "
              "waiting for a lost connection to be re-established. Once a message has been "
              "dropped due to back pressure all subsequent messages are dropped immediately "
              "until the output is ready to process them again. Note that if `error` is set to "
              "`false` and this field is specified then messages dropped due to back pressure "
              "will return an error response (are nacked or reattempted).",
              {Value::String("30s"), Value::String("1m")})
              .Optional(),
          docs::FieldOutput("output", "A child output to wrap with this drop mechanism."),
      }));
  return s;
}

Result<std::shared_ptr<dropOnWriter>> newDropOnWriter(const docs::ParsedConfig& conf,
                                                      component::output::StreamedPtr child,
                                                      log::ModularPtr log, vt::core::Clock& clock) {
  std::shared_ptr<dropOnWriter> d(new dropOnWriter());
  VT_ASSIGN_OR_RETURN(d->onError_, conf.FieldBool({"error"}));
  std::vector<std::string> patterns;
  if (conf.Contains({"error_patterns"})) {
    Result<std::vector<std::string>> got = conf.FieldStringList({"error_patterns"});
    if (got.ok()) patterns = std::move(*got);
  }
  // With `error` on, Outcome drops the message before it looks at a pattern, so a pattern list
  // beside it would have no effect and the pair is refused.
  if (!patterns.empty() && d->onError_) {
    return vt::core::Errorf("field '%v' is ineffective when '%v' is set to `true`",
                            "error_patterns", "error");
  }
  // One bad pattern refuses the whole config, so positions in onErrorMatches_ equal positions in
  // the configured list, counted from 0. For ["ok", "(unclosed"] the failure names pattern 1, and
  // the log line in Outcome numbers patterns the same way.
  for (size_t i = 0; i < patterns.size(); ++i) {
    auto re = std::make_shared<re2::RE2>(patterns[i], re2::RE2::Quiet);
    if (!re->ok()) {
      return vt::core::Errorf("error pattern %v failed to compile: %w", i, Error(re->error()));
    }
    d->onErrorMatches_.push_back(std::move(re));
  }
  if (conf.Contains({"back_pressure"})) {
    VT_ASSIGN_OR_RETURN(std::string bp, conf.FieldString({"back_pressure"}));
    if (!bp.empty()) {
      Result<vt::core::Duration> dur = vt::core::ParseDuration(bp);
      if (!dur.ok()) {
        return vt::core::Errorf("failed to parse back_pressure duration: %w", dur.error());
      }
      // A zero or negative duration leaves onBackpressure_ at 0, just as an absent or empty field
      // does, and Deliver reads 0 as no time limit.
      if (*dur > vt::core::Duration(0)) d->onBackpressure_ = *dur;
    }
  }
  d->wrapped_ = std::move(child);
  d->log_ = std::move(log);
  // Only the address is kept, so the clock has to outlive the writer.
  d->clock_ = &clock;
  auto hard = d->shutSig_.HardStopCtx(Context());
  d->hardCtx_ = hard.first;
  d->releaseHardCtx_ = hard.second;
  return d;
}

Error dropOnWriter::Consume(TransactionQueuePtr queue) {
  {
    std::lock_guard lock(mu_);
    if (transactionsIn_) return component::ErrAlreadyStarted();
    // The child is started before transactionsIn_ is set, so a refusal by the child does not mark
    // the writer as started. The lock spans both steps; otherwise two callers could both pass the
    // check above.
    VT_RETURN_IF_ERROR(wrapped_->Consume(transactionsOut_));
    transactionsIn_ = queue;
  }
  // The loop holds its own shared pointer, which keeps the writer alive until the loop ends even
  // if the caller lets go of it.
  vt::core::Spawn(Loop(shared_from_this(), std::move(queue)));
  return Error();
}

Task<std::pair<bool, Error>> dropOnWriter::Deliver(const message::Batch& b) {
  // Room for one answer, so that a late one never waits for a reader and never reaches the
  // next message.
  auto results = std::make_shared<message::ResponseQueue>(1);
  message::Transaction t = message::NewTransaction(b, results);
  // Without a limit only the hard stop cuts these waits short, so a blocked child holds up the
  // loop and, through it, upstream.
  if (onBackpressure_ <= vt::core::Duration(0)) {
    if (co_await transactionsOut_->Send(hardCtx_, std::move(t)))
      co_return std::make_pair(false, Error());
    vt::xsync::Received<Error> got = co_await results->Receive(hardCtx_);
    if (!got.ok()) co_return std::make_pair(false, Error());
    co_return std::make_pair(true, *got);
  }
  // One deadline covers both the hand-over and the answer: with a limit of 10s, a child that takes
  // the message after 7s has 3s left to answer.
  auto deadline = vt::core::WithTimeout(hardCtx_, onBackpressure_, *clock_);
  Error pressured = vt::core::Errorf("experienced back pressure beyond: %v",
                                     vt::core::FormatDuration(onBackpressure_));
  bool taken = false;
  // Once a message has been dropped for back pressure, the next is only offered, without a wait.
  // If the child takes it, the flag is cleared and the answer is awaited under this message's own
  // deadline.
  if (backPressured_) {
    taken = !transactionsOut_->TrySend(std::move(t));
  } else {
    taken = !co_await transactionsOut_->Send(deadline.first, std::move(t));
  }
  if (!taken) {
    deadline.second();
    // The deadline derives from hardCtx_, so a failed send can mean a stop as well as a timeout.
    // The stop is checked first because it must return false, which makes Loop fail the message
    // upstream instead of counting it as dropped.
    if (shutSig_.IsHardStopSignalled()) co_return std::make_pair(false, Error());
    backPressured_ = true;
    log_->Warn("Message dropped due to back pressure.");
    // With `error` on, success is returned here, so Outcome does not log the drop a second time.
    // Otherwise the error goes on to Outcome, where a pattern such as "back pressure" can still
    // turn it into a delivery.
    co_return std::make_pair(true, onError_ ? Error() : pressured);
  }
  backPressured_ = false;
  vt::xsync::Received<Error> got = co_await results->Receive(deadline.first);
  deadline.second();
  if (got.ok()) co_return std::make_pair(true, *got);
  if (shutSig_.IsHardStopSignalled()) co_return std::make_pair(false, Error());
  // Here the child took the message but did not answer in time. It still holds the transaction, so
  // it may yet deliver a message that was reported as dropped.
  backPressured_ = true;
  log_->Warn("Message dropped due to back pressure.");
  co_return std::make_pair(true, onError_ ? Error() : pressured);
}

Error dropOnWriter::Outcome(Error err) const {
  if (!err) return err;
  if (onError_) {
    log_->Warn("Message dropped due to: %v", err);
    return Error();
  }
  // PartialMatch searches anywhere in the text and the first match wins: "it broke badly" against
  // ["broke", "badly$"] is dropped and logged under pattern 0.
  for (size_t i = 0; i < onErrorMatches_.size(); ++i) {
    if (re2::RE2::PartialMatch(err.message(), *onErrorMatches_[i])) {
      log_->Warn("Message dropped due to error matching pattern %v: %v", i, err);
      return Error();
    }
  }
  return err;
}

Task<void> dropOnWriter::Loop(std::shared_ptr<dropOnWriter> self, TransactionQueuePtr in) {
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(self->hardCtx_);
    if (!got.ok()) break;
    message::Transaction t = std::move(*got);
    std::pair<bool, Error> delivered = co_await self->Deliver(t.Payload);
    if (!delivered.first) {
      // The hard stop: answered once, so that the source delivers it again.
      (void)co_await t.Ack(Context(), component::ErrTypeClosed());
      break;
    }
    Error acked = co_await t.Ack(self->hardCtx_, self->Outcome(delivered.second));
    // A failed ack does not end the loop by itself; only one that coincides with the hard stop
    // does.
    if (acked && self->shutSig_.IsHardStopSignalled()) break;
  }
  // Also reached when upstream closes its queue. HasStopped is signalled last because WaitForClose
  // returns on it, and by then the child has to be closed.
  self->transactionsOut_->Close();
  self->wrapped_->TriggerCloseNow();
  (void)co_await self->wrapped_->WaitForClose(Context());
  self->releaseHardCtx_();
  self->shutSig_.TriggerHasStopped();
}

}  // namespace morva::impl::pure
