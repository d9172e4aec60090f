/*
 * Splits an incoming batch among several outputs by testing its messages against the case checks,
 * and joins the results into one answer for the sender. Loop receives a transaction; Handle
 * registers it, lets Route build one list per case and sends each non-empty list on that case's
 * queue. The cases report to OnResult, which records failures in the shared Dispatch by upstream
 * position, and the last one to report answers upstream. Loop takes the next transaction without
 * waiting for those results, so several can be open at once, held in pending_.
 */
#include "morva/internal/impl/pure/output_switch.h"

#include <utility>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/impl/pure/output_retry.h"
#include "morva/internal/impl/pure/packed_failure.h"
#include "morva/internal/message/sort_group.h"
#include "morva/internal/tarquish/environment.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {

using component::TransactionQueuePtr;
using component::output::StreamedPtr;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

docs::ComponentSpec SwitchOutputSpec() {
  using value::Value;
  docs::ComponentSpec s = UtilitySpec(
      docs::TypeOutput, "switch",
      "The switch output type allows you to route messages to different outputs based on their "
      "contents.",
      "Messages that do not pass the check of a single output case are effectively dropped. In "
      "order to prevent this outcome set the field `strict_mode` to `true`, in which case "
      "messages that do not pass at least one case are considered failed and will be nacked "
      "and/or reprocessed depending on your input.",
      docs::FieldComponent().WithChildren({
          docs::FieldBool("retry_until_success",
                          "If a selected output fails to send a message this field determines "
                          "whether it is reattempted indefinitely. If set to false the error is "
                          "instead propagated back to the input level.\n\nIf a message can be "
                          "routed to >1 outputs it is usually best to set this to true in order "
                          "to avoid duplicate messages being routed to an output.")
              .HasDefault(Value::Bool(false)),
          docs::FieldBool("strict_mode",
                          "This field determines whether an error should be reported if no "
                          "condition is met. If set to true, an error is propagated back to the "
                          "input level. The default behavior is false, which will drop the "
                          "message.")
              .Advanced()
              .HasDefault(Value::Bool(false)),
          docs::FieldObject("cases",
                            "A list of switch cases, outlining outputs that can be routed to.")
              .Array()
              .WithChildren({
                  docs::FieldTarquish("check",
                                      "A query that should return a boolean value indicating "
                                      "whether a message should be routed to the case output. "
                                      "If left empty the case always passes.")
                      .HasDefault(Value::String("")),
                  docs::FieldOutput("output",
                                    "An output for messages that pass the check to be "
                                    "routed to."),
                  docs::FieldBool("continue",
                                  "Indicates whether, if this case passes for a message, the "
                                  "next case should also be tested.")
                      .Advanced()
                      .HasDefault(Value::Bool(false)),
              }),
      }));
  // A `reject` case output never succeeds, so retrying it until it does never ends.
  s.Config = s.Config.LinterTarqu(
      "if this.retry_until_success.or(false) == true && this.cases.or([]).any(c -> "
      "c.output.type.or(\"\") == \"reject\" || c.output.reject.type() == \"string\") {\n  "
      "\"a 'switch' output with a 'reject' case output must have the field "
      "'switch.retry_until_success' set to 'false', otherwise the 'reject' child output will "
      "result in infinite retries\"\n}");
  return s;
}

const Error& ErrSwitchNoConditionMet() {
  static const Error e("no switch output conditions were met by message");
  return e;
}

// One routed upstream transaction: its answer, the tagged batch, and the failures the case
// outputs reported, recorded against the upstream positions.
struct switchOutput::Dispatch {
  // `tagged` is the batch with marks that `group` can read back, so a copy of a message can be
  // traced to its upstream position.
  Dispatch(UpstreamOncePtr u, std::pair<message::SortGroup, message::Batch> t)
      : upstream(std::move(u)), group(t.first), tagged(std::move(t.second)) {}

  void RecordIndex(int64_t index, const Error& err) {
    std::lock_guard lock(mu);
    // The batch error is built over the whole upstream batch with the first failure as its general
    // error; Failed then marks the single position.
    if (!failed) failed = std::make_shared<batch::Error>(tagged, err);
    failed->Failed(index, err);
  }
  void Record(const message::Part& p, const Error& err) {
    int64_t index = group.GetIndex(p);
    // RecordIndex takes mu itself, so this call has to come before the lock below.
    if (index >= 0) return RecordIndex(index, err);
    std::lock_guard lock(mu);
    // Reached when `group` does not know the message, so no position can be named; the latest such
    // error is kept.
    general = err;
  }
  Error Outcome() {
    std::lock_guard lock(mu);
    // Named positions win over a general error; with neither, the null `general` acknowledges the
    // batch.
    if (failed) return failed->ToError();
    return general;
  }

  UpstreamOncePtr upstream;
  message::SortGroup group;
  message::Batch tagged;
  std::atomic<int64_t> remaining{0};
  std::mutex mu;
  Error general;                         // guarded by mu
  std::shared_ptr<batch::Error> failed;  // guarded by mu
};

Result<std::shared_ptr<switchOutput>> switchOutput::New(std::vector<SwitchCase> cases, bool strict,
                                                        log::ModularPtr log) {
  if (cases.size() < 2) return Error("attempting to create switch with fewer than 2 cases");
  std::shared_ptr<switchOutput> s(new switchOutput());
  s->logger_ = std::move(log);
  s->strictMode_ = strict;
  // These three lists, and outputTSChans_ below, share one index: the case number.
  for (SwitchCase& c : cases) {
    s->outputs_.push_back(std::move(c.output));
    s->checks_.push_back(std::move(c.check));
    s->continues_.push_back(c.continues);
  }
  auto hard = s->shutSig_.HardStopCtx(Context());
  s->hardCtx_ = hard.first;
  s->releaseHardCtx_ = hard.second;
  VT_ASSIGN_OR_RETURN(s->outputTSChans_, ConsumeEach(s->outputs_));
  return s;
}

Error switchOutput::Consume(TransactionQueuePtr queue) {
  VT_RETURN_IF_ERROR(ClaimStart(mu_, transactions_, queue));
  vt::core::Spawn(Loop(shared_from_this(), std::move(queue)));
  return Error();
}

// Entry j of the result lists the messages for case j. If the checks of cases 0 and 2 pass, a
// message goes to 0 alone, or to both when case 0 has `continue` set.
Result<std::vector<std::vector<message::Part>>> switchOutput::Route(message::Batch& tagged) const {
  std::vector<std::vector<message::Part>> targets(outputs_.size());
  for (size_t i = 0; i < tagged.Len(); ++i) {
    bool routed = false;
    for (size_t j = 0; j < outputs_.size(); ++j) {
      bool pass = true;
      if (checks_[j]) {
        Result<bool> got = checks_[j]->QueryPart(static_cast<int64_t>(i), tagged);
        // A check that fails to evaluate is logged and counts as not passed, so the message moves
        // on to the next case.
        if (!got.ok()) logger_->Error("Failed to test case %v: %v\n", j, got.error());
        pass = got.ok() && *got;
      }
      if (!pass) continue;
      // Copied from the tagged batch, so the mark travels along and OnResult can find the
      // position.
      targets[j].push_back(tagged.At(i).ShallowCopy());
      routed = true;
      if (!continues_[j]) break;
    }
    if (routed) continue;
    // One unmatched message fails the whole batch, and as Handle has sent nothing yet, no case
    // sees any of it. Outside strict mode the message is left out of every list and the batch can
    // still succeed.
    if (strictMode_) {
      logger_->Error(
          "Message failed to match against at least one output check with strict mode enabled, "
          "it will be nacked and/or re-processed");
      return ErrSwitchNoConditionMet();
    }
  }
  return targets;
}

Task<Error> switchOutput::OnResult(std::shared_ptr<switchOutput> self, std::shared_ptr<Dispatch> d,
                                   message::Batch given, Context ctx, Error err) {
  if (err) {
    const batch::Error* be = vt::core::As<batch::Error>(err);
    // Per-message failures are used only if they can be matched to single messages. When the case
    // packed several into one message that failed, everything it was given is marked as failed.
    if (be && !FailsPackedMessage(*be, d->group, d->tagged)) {
      // `index` is an upstream position: if a case was given upstream messages 0 and 2 and its
      // second one failed, this records 2.
      be->WalkPartsBySource(d->group, d->tagged, [&](size_t index, message::Part&, const Error& e) {
        if (e) d->RecordIndex(static_cast<int64_t>(index), e);
        return true;
      });
    } else {
      for (size_t i = 0; i < given.Len(); ++i) d->Record(given.At(i), err);
    }
  }
  // fetch_sub returns the old value, so with two cases the first to report sees 2 and leaves, and
  // the second sees 1 and answers.
  if (d->remaining.fetch_sub(1) != 1) co_return Error();
  if (!d->upstream->Claim()) co_return Error();
  Error acked = co_await d->upstream->AckClaimed(ctx, d->Outcome());
  // Removed only after the answer has gone out, so the closing loop keeps the outputs open until
  // then.
  self->pending_.Done(d->upstream);
  co_return acked;
}

Task<bool> switchOutput::Handle(message::Transaction t) {
  UpstreamOncePtr u = pending_.Add(std::move(t));
  message::Batch upstream = u->Transaction().Payload;
  auto d = std::make_shared<Dispatch>(u, message::NewSortGroup(upstream));
  Result<std::vector<std::vector<message::Part>>> targets = Route(d->tagged);
  if (!targets.ok()) {
    u->Claim();
    Error acked = co_await u->AckClaimed(hardCtx_, targets.error());
    pending_.Done(u);
    co_return !(acked && hardCtx_.IsDone());
  }
  int64_t cases = 0;
  for (const auto& list : *targets) cases += list.empty() ? 0 : 1;
  // Must be set before the first send: a case may report while later ones are still being sent,
  // and would otherwise find a wrong count.
  d->remaining = cases;
  // Nothing was routed, because the batch was empty or no check passed, so no case will report and
  // the batch is acknowledged here.
  if (cases == 0) {
    u->Claim();
    (void)co_await u->AckClaimed(hardCtx_, Error());
    pending_.Done(u);
    co_return true;
  }
  auto self = shared_from_this();
  for (size_t j = 0; j < targets->size(); ++j) {
    if ((*targets)[j].empty()) continue;
    message::Batch given((*targets)[j]);
    // `given` is kept for OnResult, which marks exactly these messages when the error names none.
    message::AckFunc report = [self, d, given](Context ctx, Error err) {
      return OnResult(self, d, given, std::move(ctx), std::move(err));
    };
    message::Transaction out = message::NewTransactionFunc(given, std::move(report));
    // At the hard stop the cases after this one get nothing; the closing loop fails it.
    if (co_await outputTSChans_[j]->Send(hardCtx_, std::move(out))) co_return false;
  }
  co_return true;
}

Task<void> switchOutput::Loop(std::shared_ptr<switchOutput> self, TransactionQueuePtr in) {
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(self->hardCtx_);
    if (!got.ok()) break;
    if (!co_await self->Handle(std::move(*got))) break;
  }
  (void)co_await self->pending_.WaitEmpty(self->hardCtx_);
  // The outputs are shut only once the open batches are answered or the hard stop has come.
  for (const auto& q : self->outputTSChans_) q->Close();
  for (const auto& o : self->outputs_) o->TriggerCloseNow();
  for (const auto& o : self->outputs_) (void)co_await o->WaitForClose(Context());
  // Comes after the outputs have ended, so a result they still deliver while closing stands, and
  // only batches left open are failed.
  co_await self->pending_.FailAll(component::ErrTypeClosed());
  self->releaseHardCtx_();
  self->shutSig_.TriggerHasStopped();
}

Result<StreamedPtr> switchOutputFromParsed(const docs::ParsedConfig& conf,
                                           const bundle::NewManagementPtr& mgr,
                                           vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(bool strict, conf.FieldBool({"strict_mode"}));
  VT_ASSIGN_OR_RETURN(bool retry, conf.FieldBool({"retry_until_success"}));
  VT_ASSIGN_OR_RETURN(std::vector<docs::ParsedConfig> caseConfs, conf.FieldObjectList({"cases"}));
  if (caseConfs.size() < 2) return Error("attempting to create switch with fewer than 2 cases");
  std::vector<SwitchCase> cases;
  for (size_t i = 0; i < caseConfs.size(); ++i) {
    const docs::ParsedConfig& cc = caseConfs[i];
    SwitchCase c;
    VT_ASSIGN_OR_RETURN(value::Value outVal, cc.FieldAny({"output"}));
    VT_ASSIGN_OR_RETURN(component::output::Config oc,
                        component::output::FromAny(*mgr->Environment(), outVal));
    bundle::NewManagementPtr at = mgr->IntoPath({"switch", std::to_string(i), "output"});
    VT_ASSIGN_OR_RETURN(c.output, at->NewOutput(oc));
    // With the wrapper in place a failed send is retried inside the case, and OnResult hears of it
    // only once it is delivered or the wrapper is stopped.
    if (retry) c.output = newIndefiniteRetry(at, std::move(c.output), clock);
    VT_ASSIGN_OR_RETURN(std::string check, cc.FieldString({"check"}));
    // Without a check text c.check stays null, which Route takes as a pass for every message that
    // gets as far as this case.
    if (!check.empty()) {
      Result<tarquish::mapping::ExecutorPtr> m = mgr->TarquEnvironment()->NewMapping(check);
      if (!m.ok()) {
        return vt::core::Errorf("failed to parse case '%v' check mapping: %v", i, m.error());
      }
      c.check = *m;
    }
    VT_ASSIGN_OR_RETURN(c.continues, cc.FieldBool({"continue"}));
    cases.push_back(std::move(c));
  }
  VT_ASSIGN_OR_RETURN(std::shared_ptr<switchOutput> s,
                      switchOutput::New(std::move(cases), strict, mgr->Logger()));
  return StreamedPtr(s);
}

}  // namespace morva::impl::pure
