/*
 * Runs child processors on each message alone and repeats them until no result carries an error or
 * a limit is hit. ProcessBatch chooses between one-after-another and side-by-side work; both ways
 * go through dispatchMessage, which owns the attempts, waits and metadata of one message. The
 * results are then joined in input order into a single batch. An error flagged on a message leads
 * to another attempt, while an error returned by the chain or by a wait fails the whole batch.
 * NewRetryProcessorOnClock reads the config by the field names that RetryProcessorSpec declares,
 * so the two must change together.
 */
#include "morva/internal/impl/pure/processor_retry.h"

#include <utility>

#include "morva/internal/component/processor/execute.h"
#include "morva/internal/impl/pure/children.h"
#include "morva/internal/retries/retries.h"
#include "pkg/core/executor.h"
#include "pkg/xretry/exponential.h"
#include "pkg/xsync/wait.h"
#include "pkg/xsync/weighted.h"

namespace morva::impl::pure {

namespace {

using component::processor::BatchProcContext;
using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;
using Batches = std::vector<message::Batch>;

std::string DurationText(vt::core::Duration d) {
  // Whole nanoseconds, so a wait of 500ms reads "500000000ns" in the log.
  return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) + "ns";
}

// The settings are fixed at construction and dispatchMessage is const, with its counters and
// back-off held in locals, so messages handled side by side do not disturb each other's attempts.
// The clock is held by reference and must outlive the processor.
class retryProc final : public ChildrenProc {
 public:
  retryProc(Children children, vt::xretry::ExponentialSettings boff, bool parallel,
            int64_t max_retries, log::ModularPtr log, vt::core::Clock& clock)
      : ChildrenProc(std::move(children)),
        boff_(boff),
        parallel_(parallel),
        maxRetries_(max_retries),
        log_(std::move(log)),
        clock_(clock) {}

  Task<Result<Batches>> ProcessBatch(BatchProcContext& ctx, message::Batch batch) override {
    const Context rctx = ctx.Context();
    std::vector<message::Part> out;
    if (!parallel_ || batch.Len() == 1) {
      // A lone message in parallel mode has nothing to run beside it: it is retried here too,
      // without a task of its own and a move to another thread.
      for (size_t i = 0; i < batch.Len(); ++i) {
        Result<Batches> res = co_await dispatchMessage(rctx, batch.At(i));
        // Gives a lone message in parallel mode the same answer as the branch below: an ended
        // context wins over whatever the chain returned. In sequential mode the chain's own result
        // decides.
        if (parallel_ && rctx.IsDone()) co_return rctx.Err();
        if (!res.ok()) co_return res.error();
        for (message::Part& p : Flatten(*res)) out.push_back(std::move(p));
      }
    } else {
      // One slot per message: a task writes to its own index alone, so no lock is needed and the
      // output keeps the input order whichever task ends first.
      auto slots = std::make_shared<std::vector<Result<Batches>>>(batch.Len(), Batches());
      auto wg = std::make_shared<vt::xsync::WaitGroup>();
      // Added before a task starts, so that no Done can come ahead of its Add.
      wg->Add(static_cast<int64_t>(batch.Len()));
      for (size_t i = 0; i < batch.Len(); ++i) {
        vt::core::Spawn(dispatchInto(this, rctx, batch.At(i), slots, i, wg));
      }
      // The tasks reach this object through a raw pointer, so ProcessBatch has to wait for them
      // before it returns.
      Error waited = co_await wg->Wait();
      (void)waited;
      if (rctx.IsDone()) co_return rctx.Err();
      // Slots are read by index, so when several chains failed, the error returned is that of the
      // earliest message, not of the first to fail in time.
      for (Result<Batches>& res : *slots) {
        // A chain that failed outright fails the batch, as in sequential mode.
        if (!res.ok()) co_return res.error();
        for (message::Part& p : Flatten(*res)) out.push_back(std::move(p));
      }
    }
    Batches res;
    res.emplace_back(std::move(out));
    co_return res;
  }

 private:
  // Arguments are taken by value because the task can outlive the loop step that spawned it; the
  // coroutine then holds its own message and its own share of the slots and the counter.
  static Task<void> dispatchInto(retryProc* self, Context ctx, message::Part part,
                                 std::shared_ptr<std::vector<Result<Batches>>> slots, size_t i,
                                 std::shared_ptr<vt::xsync::WaitGroup> wg) {
    co_await StartApart();
    (*slots)[i] = co_await self->dispatchMessage(ctx, std::move(part));
    // Comes last, so that the result is in its slot before the waiting ProcessBatch can go on to
    // read it.
    wg->Done();
  }

  // Reaching a limit is not a failure here: the loop is left with the last attempt's messages
  // still flagged, and they are returned like a success, for later processors to handle.
  Task<Result<Batches>> dispatchMessage(Context ctx, message::Part part) const {
    vt::xretry::ExponentialBackOff boff(boff_, clock_);
    boff.Reset();
    int64_t attempts = 0;
    vt::core::Duration waited(0);
    // An error the message arrived with would be carried into the copies and read as a failed
    // attempt each time, so it is cleared before the first copy is made.
    part.ErrorSet(Error());
    Batches results;
    for (;;) {
      Batches in;
      // The children get a copy, and `part` stays behind as the starting point of the next
      // attempt.
      in.emplace_back(std::vector<message::Part>{part.ShallowCopy()});
      Result<Batches> out =
          co_await component::processor::ExecuteAll(ctx, children_, std::move(in));
      // A failure of the chain itself is not retried, and it leaves without the metadata set
      // below.
      if (!out.ok()) co_return out.error();
      // Declared outside the loop so that the last attempt's messages survive a break.
      results = std::move(*out);
      Error flagged;
      for (const message::Batch& b : results) {
        // The search stops at the first flagged message, whose error is the one logged. If the
        // children dropped the message there is nothing to flag, and the attempt counts as a
        // success.
        for (size_t k = 0; k < b.Len() && !flagged; ++k) flagged = b.At(k).ErrorGet();
        if (flagged) break;
      }
      if (!flagged) break;
      ++attempts;
      // The limit counts failed runs, the first one included: with 3, the children run at most
      // three times with two waits between. With 0 the test cannot hold, since `attempts` is at
      // least 1 here, so the elapsed time is what ends the loop.
      if (attempts == maxRetries_) {
        log_->With("error", flagged.message())
            ->Debug("Error occurred and maximum number of retries was reached.");
        break;
      }
      // No value means that the back-off has used up its allowed time.
      std::optional<vt::core::Duration> wait = boff.NextBackOff();
      if (!wait) {
        log_->With("error", flagged.message())
            ->Debug("Error occurred and maximum wait period was reached.");
        break;
      }
      // Adds up the planned waits and leaves out the time spent in the children: waits of 400ms
      // and 700ms are reported as 1100000000.
      waited += *wait;
      log_->With("error", flagged.message(), "backoff", DurationText(*wait))
          ->Debug("Error occurred, sleeping for next backoff period.");
      Error slept = co_await vt::xsync::AwaitSleep(ctx, *wait, clock_);
      // A wait cut short returns its error, and the results of the last attempt are dropped with
      // it.
      if (slept) co_return slept;
    }
    const int64_t waited_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(waited).count();
    for (message::Batch& b : results) {
      for (size_t k = 0; k < b.Len(); ++k) {
        message::Part p = b.Get(static_cast<int64_t>(k));
        // Set on success and on giving up alike. A first run that succeeds gives 0 and 0; two
        // failures followed by a success give a count of 2.
        p.MetaSetMut("retry_count", value::Value::Int(attempts));
        p.MetaSetMut("backoff_duration", value::Value::Int(waited_ns));
      }
    }
    co_return results;
  }

  vt::xretry::ExponentialSettings boff_;
  bool parallel_;
  int64_t maxRetries_;
  log::ModularPtr log_;
  vt::core::Clock& clock_;
};

}  // namespace

docs::ComponentSpec RetryProcessorSpec() {
  docs::ComponentSpec s = FlowSpec("retry", "Composition", "", "");
  s.Status = std::string(docs::StatusBeta);
  s.Version = "1.0.0";
  s.Summary = "Attempts to execute a series of child processors until success.";
  s.Description =
      "Executes child processors and if a resulting message is errored then, after a specified "
      "backoff period, the same original message will be attempted again through those same "
      "processors. If the child processors result in more than one message then the retry "
      "mechanism will kick in if _any_ of the resulting messages are errored.\n\nIt is important "
      "to note that any mutations performed on the message during these child processors will "
      "be discarded for the next retry, and therefore it is safe to assume that each execution "
      "of the child processors will always be performed on the data as it was when it first "
      "reached the retry processor.\n\nBy default the retry backoff has a specified "
      "`max_elapsed_time`, if this time period is reached during retries and an error still "
      "occurs these errored messages will proceed through to the next processor after the retry "
      "(or your outputs). Normal error handling patterns can be used on these messages.\n\nIn "
      "order to avoid permanent loops any error associated with messages as they first enter a "
      "retry processor will be cleared.\n\n### Metadata\n\nThis processor adds the following "
      "metadata fields to each message: `retry_count`, the number of retry attempts, and "
      "`backoff_duration`, the total time elapsed while performing retries (in "
      "nanoseconds).\n\n### Batching\n\nEach message of a batch is retried in isolation, one "
      "after another, or at the same time when `parallel` is set. Batch-aware processing should "
      "archive the batch into one message first.";
  // The fields are picked by position below, `max_retries` at 0 and `backoff` at 1, so this
  // depends on the order in which the helper returns them.
  docs::FieldSpecs retry = retries::CommonRetryBackOffFields(0, "500ms", "10s", "1m");
  docs::FieldSpec backoff = retry[1];
  backoff.Description = "Determine time intervals and cut offs for retry attempts.";
  backoff.IsAdvanced = false;
  docs::FieldSpec max_retries = retry[0];
  max_retries.Description =
      "The maximum number of retry attempts before the request is aborted. Setting this value to "
      "`0` will result in unbounded number of retries.";
  max_retries.IsAdvanced = false;
  s.Config = docs::FieldObject("", "").WithChildren({
      backoff,
      docs::FieldProcessor("processors", "A list of processors to execute on each message.")
          .Array(),
      docs::FieldBool("parallel",
                      "When processing batches of messages these batches are ignored and the "
                      "processors apply to each message sequentially. However, when this field "
                      "is set to `true` each message will be processed in parallel. Caution "
                      "should be made to ensure that batch sizes do not surpass a point where "
                      "this would cause resource (CPU, memory, API limits) contention.")
          .HasDefault(value::Value::Bool(false)),
      max_retries,
  });
  return s;
}

Result<component::processor::V1Ptr> NewRetryProcessorOnClock(const docs::ParsedConfig& conf,
                                                             bundle::NewManagementPtr mgr,
                                                             vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(Children children, FieldChildren(conf, {"processors"}, mgr));
  if (children.empty()) return Error("at least one child processor must be specified");
  vt::xretry::ExponentialSettings s;
  // With the default initial interval, the waits before random spread grow by half each time,
  // 500ms, 750ms, 1125ms, up to `max_interval`; the factor of 0.5 spreads the first over about
  // 250ms to 750ms.
  s.randomization_factor = 0.5;
  s.multiplier = 1.5;
  VT_ASSIGN_OR_RETURN(s.initial_interval,
                      retries::fieldDurationOrEmptyStr(conf, {"backoff", "initial_interval"}));
  VT_ASSIGN_OR_RETURN(s.max_interval,
                      retries::fieldDurationOrEmptyStr(conf, {"backoff", "max_interval"}));
  VT_ASSIGN_OR_RETURN(s.max_elapsed_time,
                      retries::fieldDurationOrEmptyStr(conf, {"backoff", "max_elapsed_time"}));
  VT_ASSIGN_OR_RETURN(bool parallel, conf.FieldBool({"parallel"}));
  VT_ASSIGN_OR_RETURN(int64_t max_retries, conf.FieldInt({"max_retries"}));
  return component::processor::NewAutoObservedBatchedProcessor(
      "retry",
      std::make_shared<retryProc>(std::move(children), s, parallel, max_retries, mgr->Logger(),
                                  clock),
      mgr);
}

Result<component::processor::V1Ptr> NewRetryProcessor(const docs::ParsedConfig& conf,
                                                      bundle::NewManagementPtr mgr) {
  return NewRetryProcessorOnClock(conf, std::move(mgr), vt::core::SystemClock());
}

}  // namespace morva::impl::pure
