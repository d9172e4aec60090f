/*
 * Holds messages back until a rate-limit resource or a per-message duration lets them go on. Two
 * processor classes share one close signal type: their waits run through closeSignal::Wait, which
 * sleeps under a child of the caller's context that Close can also cancel. One class works on
 * single messages and asks again until access is granted, the other walks a batch and sleeps once
 * for each message whose duration parses. The constructor functions at the end check the
 * configuration first and then wrap the object in the observing adapter for its single or batch
 * form.
 */
#include "morva/internal/impl/pure/processor_wait.h"

#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/pure/state_spec.h"
#include "morva/internal/tarquish/environment.h"
#include "morva/internal/tarquish/field/expression.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::pure {

using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

namespace {

// A signal raised once, by Close, that ends every wait of the processor.
class closeSignal {
 public:
  // The signal is a cancellable context made from the background one, so no message's context can
  // raise it.
  closeSignal() {
    std::pair<Context, vt::core::CancelFunc> c = vt::core::WithCancel(Context::Background());
    closed_ = c.first;
    raise_ = c.second;
  }
  void Raise() { raise_(); }
  bool Raised() const { return closed_.IsDone(); }

  // Waits d on the clock: no error when it ran out, closed_err when the signal was raised, the
  // context's error when ctx ended first.
  Task<Error> Wait(Context ctx, Duration d, vt::core::Clock& clock, Error closed_err) const {
    // A wait asked for after Close fails here without starting a sleep, whatever d is.
    if (Raised()) co_return closed_err;
    std::pair<Context, vt::core::CancelFunc> both = vt::core::WithCancel(ctx);
    vt::core::CancelFunc cancel = both.second;
    // The sleep runs under a child of ctx, and this registration makes the close signal cancel
    // that same child, so one sleep answers to both. on_close stays in scope across the co_await
    // because the link is needed for as long as the sleep lasts.
    vt::core::Registration on_close = closed_.OnDone(cancel);
    Task<Error> sleep = vt::core::Sleep(both.first, d, clock);
    Error err = co_await std::move(sleep);
    // Ends the child context also when the sleep ran its full time, so that it does not stay
    // attached to ctx.
    cancel();
    if (!err) co_return Error();
    // The sleep's error does not tell which side ended it. ctx is asked first, so its error wins
    // when both have ended, and closed_err is left for the signal.
    if (ctx.IsDone()) co_return ctx.Err();
    co_return closed_err;
  }

 private:
  Context closed_;
  vt::core::CancelFunc raise_;
};

// Runs one Access call and stores its outcome, success or failure, in *out; the returned Error is
// empty and just fits the callback's type. As a free function it keeps r, ctx and out in its own
// coroutine frame, so the task does not depend on the lambda that made it. What r and out point to
// must outlive the task.
Task<Error> AccessInto(component::ratelimit::V1* r, Context ctx, Result<Duration>* out) {
  Task<Result<Duration>> call = r->Access(std::move(ctx));
  *out = co_await std::move(call);
  co_return Error();
}

// Passes a message on unchanged once the limiter reports no remaining wait. The clock is held by
// reference and must outlive the processor.
class rateLimitProc final : public component::processor::AutoObserved {
 public:
  rateLimitProc(std::string name, bundle::NewManagementPtr mgr, vt::core::Clock& clock)
      : rlName_(std::move(name)), mgr_(std::move(mgr)), clock_(clock) {}

  Task<Result<std::vector<message::Part>>> Process(Context ctx, message::Part part) override {
    // Each turn asks the limiter again, since a wait that has run out is not itself a grant. If
    // Access gives 200ms the message sleeps 200ms and asks again; if it then gives 0 the message
    // leaves.
    for (;;) {
      Result<Duration> wait = Duration::zero();
      bundle::RateLimitAccessFn fn = [ctx, &wait](component::ratelimit::V1& r) {
        return AccessInto(&r, ctx, &wait);
      };
      Task<Error> access = mgr_->AccessRateLimit(ctx, rlName_, fn);
      Error aerr = co_await std::move(access);
      // A context that ended is this message's failure, never a silent drop.
      if (ctx.IsDone()) co_return ctx.Err();
      Error err = aerr ? aerr : (wait.ok() ? Error() : wait.error());
      Duration d = wait.ok() ? *wait : Duration::zero();
      // A failed access, whether reported by the manager or the limiter, becomes a one second wait
      // and a new attempt, so the message is neither dropped nor let through.
      if (err) {
        mgr_->Logger()->Error("Failed to access rate limit: %v", err.message());
        d = std::chrono::seconds(1);
      }
      if (d <= Duration::zero()) {
        std::vector<message::Part> out;
        out.push_back(std::move(part));
        co_return out;
      }
      Task<Error> waiting = close_.Wait(ctx, d, clock_, component::ErrTypeClosed());
      Error werr = co_await std::move(waiting);
      if (werr) co_return werr;
    }
  }

  Task<Error> Close(Context) override {
    close_.Raise();
    co_return Error();
  }

 private:
  std::string rlName_;
  bundle::NewManagementPtr mgr_;
  vt::core::Clock& clock_;
  closeSignal close_;
};

class sleepProc final : public component::processor::AutoObservedBatched {
 public:
  sleepProc(tarquish::field::ExpressionPtr duration, log::ModularPtr log, vt::core::Clock& clock)
      : durationStr_(std::move(duration)), log_(std::move(log)), clock_(clock) {}

  Task<Result<std::vector<message::Batch>>> ProcessBatch(
      component::processor::BatchProcContext& ctx, message::Batch batch) override {
    // The sleeps follow one another, so a batch of three messages at 100ms each is held for about
    // 300ms and then leaves whole.
    for (size_t i = 0; i < batch.Len(); ++i) {
      Result<std::string> text = durationStr_->String(static_cast<int64_t>(i), &batch);
      // A message whose duration cannot be resolved or parsed is logged and adds no delay; it
      // stays in the batch and the loop goes on with the next one.
      if (!text.ok()) {
        log_->Error("Period interpolation error: %v", text.error().message());
        continue;
      }
      Result<Duration> d = vt::core::ParseDuration(*text);
      if (!d.ok()) {
        log_->Error("Failed to parse duration: %v", d.error().message());
        continue;
      }
      Task<Error> waiting = close_.Wait(ctx.Context(), *d, clock_, Error("processor stopped"));
      Error werr = co_await std::move(waiting);
      // A close or an ended context gives up the whole batch with an error, including messages
      // whose own sleep had finished.
      if (werr) co_return werr;
    }
    std::vector<message::Batch> out;
    out.push_back(std::move(batch));
    co_return out;
  }

  Task<Error> Close(Context) override {
    close_.Raise();
    co_return Error();
  }

 private:
  closeSignal close_;
  tarquish::field::ExpressionPtr durationStr_;
  log::ModularPtr log_;
  vt::core::Clock& clock_;
};

}  // namespace

docs::ComponentSpec RateLimitProcessorSpec() {
  docs::ComponentSpec s = StablePluginSpec("rate_limit", docs::TypeProcessor, {"Utility"});
  s.Summary =
      "Throttles the throughput of a pipeline according to a specified `rate_limit` resource. "
      "Rate limits are shared across components and therefore apply globally to all processing "
      "pipelines.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("resource", "The target `rate_limit` resource."),
  });
  return s;
}

docs::ComponentSpec SleepProcessorSpec() {
  docs::ComponentSpec s = StablePluginSpec("sleep", docs::TypeProcessor, {"Utility"});
  s.Summary =
      "Sleep for a period of time specified as a duration string for each message. This "
      "processor will interpolate functions within the `duration` field, you can find a list of "
      "functions in the interpolation documentation.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldString("duration", "The duration of time to sleep for each execution.")
          .IsInterpolated(),
  });
  return s;
}

Result<component::processor::V1Ptr> NewRateLimitProcessor(const docs::ParsedConfig& conf,
                                                          bundle::NewManagementPtr mgr,
                                                          vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(std::string resource, conf.FieldString({"resource"}));
  // An unknown resource name fails construction, so it does not first show up while messages are
  // being processed.
  if (!mgr->ProbeRateLimit(resource)) {
    return Error(vt::core::Sprintf("rate limit resource '%v' was not found", resource));
  }
  auto proc = std::make_shared<rateLimitProc>(std::move(resource), mgr, clock);
  return component::processor::NewAutoObservedProcessor("rate_limit", std::move(proc), mgr);
}

Result<component::processor::V1Ptr> NewSleepProcessor(const docs::ParsedConfig& conf,
                                                      bundle::NewManagementPtr mgr,
                                                      vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(std::string text, conf.FieldString({"duration"}));
  // The expression is parsed once here and evaluated in ProcessBatch. Whether its text is a valid
  // duration can differ per message, so that is checked there.
  Result<tarquish::field::ExpressionPtr> expr = mgr->TarquEnvironment()->NewField(text);
  if (!expr.ok()) {
    return Error(
        vt::core::Sprintf("failed to parse duration expression: %v", expr.error().message()));
  }
  auto proc = std::make_shared<sleepProc>(std::move(*expr), mgr->Logger(), clock);
  return component::processor::NewAutoObservedBatchedProcessor("sleep", std::move(proc), mgr);
}

}  // namespace morva::impl::pure
