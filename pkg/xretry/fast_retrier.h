#pragma once

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/common/no_metrics.h"
#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/core/sprintf.h"
#include "pkg/futures/future.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/xretry/ddsketch.h"
#include "pkg/xsync/channel.h"
#include "pkg/xsync/fatal.h"
#include "pkg/xsync/wait.h"

namespace vt::xretry {

struct FastRetrierOptions {
  // Floor of the hedge delay once enough samples exist.
  core::Duration MinLatency{0};
  // Cap on the latency recorded for a failed attempt (never on the delay).
  core::Duration MaxLatency{0};
  // Hedge delay while fewer than MinSampleCount successes have been recorded.
  core::Duration InitialLatency{0};
  int64_t MinSampleCount = 0;       // 0: 100
  int64_t ReweightSampleCount = 0;  // 0: 10000
  double ReweightByFraction = 0;    // 0: 0.1
  double RetryQuantile = 0;         // 0: 0.98

  core::Error Validate() const;
  FastRetrierOptions WithDefaults() const;
};

namespace internal {

// The hedge delay of a call and whether the retrier is still in its initial phase.
struct Hedge {
  core::Duration delay;
  bool is_initial;
};
Hedge HedgeDelay(const FastRetrierOptions& opts, double p99_ms, int64_t sample_count);

const instrumentation::BucketSet& P99Buckets();

}  // namespace internal

// Hedged calls for operations with a long latency tail: the first attempt starts at once; when
// none has succeeded after the learned quantile of past latencies, one second attempt starts
// beside it. The first success wins, a later success goes to the discard function, and a call
// fails only when every attempt it started has failed.
template <class T>
class FastRetrier : public std::enable_shared_from_this<FastRetrier<T>> {
 public:
  using Attempt = std::function<core::Task<core::Result<T>>(core::Context)>;

  static core::Result<std::shared_ptr<FastRetrier>> New(
      FastRetrierOptions opts, instrumentation::Scope scope, std::string name,
      core::Clock& clock = core::SystemClock(), core::Executor& ex = core::Executor::Default()) {
    opts = opts.WithDefaults();
    if (core::Error e = opts.Validate()) {
      return core::Errorf("error validating FastRetrierOptions: %w", e);
    }
    auto sketch = DDSketch::Create(0.01);
    if (!sketch.ok()) return core::Errorf("error creating DDSketch: %w", sketch.error());
    return std::shared_ptr<FastRetrier>(
        new FastRetrier(opts, std::move(scope), std::move(name), std::move(*sketch), clock, ex));
  }

  // `discard` receives a success that arrived after the winner; `on_complete` runs once, after
  // every attempt of the call has finished (possibly after this call has returned).
  core::Task<core::Result<T>> DoCtx(core::Context ctx, Attempt retryable_func,
                                    std::function<void(T)> discard_func,
                                    std::function<void()> on_complete) {
    auto call = std::make_shared<Call>();
    call->ctx = ctx;
    call->fn = std::move(retryable_func);
    call->discard = std::move(discard_func);
    call->on_complete = std::move(on_complete);

    double p99_ms;
    int64_t samples;
    {
      std::lock_guard lock(mu_);
      auto q = latency_ms_.GetValueAtQuantile(opts_.RetryQuantile);
      p99_ms = q.ok() ? *q : MillisF(opts_.InitialLatency);
      samples = sample_count_.load();
    }
    internal::Hedge hedge = internal::HedgeDelay(opts_, p99_ms, samples);
    const instrumentation::TagSet& tags = hedge.is_initial ? initial_tags_ : learned_tags_;
    Metrics().Distribution("fast_retrier_p99_ms", tags, p99_ms, internal::P99Buckets());
    Metrics().IncCounter("fast_retrier_execution", tags, 1);

    // The attempts may outlive this call and the retrier's last outside owner: each task holds
    // the retrier and the call it works on.
    auto self = this->shared_from_this();
    ex_.Spawn(RunAttempt(self, call, hedge.delay));
    ex_.Spawn(RunHedge(self, call, hedge.delay, tags));
    ex_.Spawn(Collect(call));

    core::Error err = co_await xsync::AwaitEvent(call->result.Done(), ctx);
    if (err) {
      std::lock_guard lock(call->mu);
      // From here a late success goes to the discard function instead of a cell nobody reads.
      call->abandoned = true;
      if (!call->result.IsDone()) co_return err;
    }
    auto outcome = call->result.ResultAfterDone();
    auto& value = outcome.first;
    auto& verr = outcome.second;
    if (verr) co_return verr;
    co_return std::move(value);
  }

  // Successes recorded so far.
  int64_t SampleCount() const { return sample_count_.load(); }
  // Total weight held by the sketch (it shrinks at every reweighting).
  double SketchWeight() const {
    std::lock_guard lock(mu_);
    return latency_ms_.Count();
  }
  // Records one attempt's latency: a failure as 1.1 × the call's delay (capped at MaxLatency),
  // a success as measured.
  void RecordSample(core::Duration p99, core::Duration duration, const core::Error& err) {
    std::lock_guard lock(mu_);
    if (err) {
      auto smeared =
          std::min(core::Duration(static_cast<int64_t>(static_cast<double>(p99.count()) * 1.1)),
                   opts_.MaxLatency);
      latency_ms_.Add(static_cast<double>(WholeMillis(smeared)));
      return;
    }
    latency_ms_.Add(static_cast<double>(WholeMillis(duration)));
    int64_t n = sample_count_.fetch_add(1) + 1;
    if (n % opts_.ReweightSampleCount == 0) {
      if (core::Error e = latency_ms_.Reweight(opts_.ReweightByFraction)) {
        xsync::Fatal(e.message());
      }
    }
  }

 private:
  struct Union {
    T result{};
    core::Error err;
  };
  struct Call {
    core::Context ctx;
    Attempt fn;
    std::function<void(T)> discard;
    std::function<void()> on_complete;
    futures::Future<T> result;
    xsync::Channel<Union> results{2};
    std::atomic<int> num_outstanding{2};
    std::mutex mu;  // orders the caller giving up against the first success
    bool abandoned = false;
  };

  FastRetrier(FastRetrierOptions opts, instrumentation::Scope scope, std::string name,
              DDSketch sketch, core::Clock& clock, core::Executor& ex)
      : opts_(opts),
        scope_(std::move(scope)),
        latency_ms_(std::move(sketch)),
        name_(std::move(name)),
        clock_(clock),
        ex_(ex) {
    using instrumentation::types::NewTagSet;
    initial_tags_ =
        NewTagSet({logging::BoolAttr("is_initial", true), logging::StringAttr("name", name_)});
    learned_tags_ =
        NewTagSet({logging::BoolAttr("is_initial", false), logging::StringAttr("name", name_)});
  }

  static double MillisF(core::Duration d) { return static_cast<double>(d.count()) / 1e6; }
  static int64_t WholeMillis(core::Duration d) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  }
  const instrumentation::MetricsScope& Metrics() const {
    return common::NoMetrics::Or(scope_.Metrics().get());
  }

  static core::Task<void> Attempt1(std::shared_ptr<FastRetrier> self, std::shared_ptr<Call> call,
                                   core::Duration p99) {
    core::TimePoint start = self->clock_.Now();
    core::Result<T> r = co_await call->fn(call->ctx);
    self->RecordSample(p99, self->clock_.Now() - start, r.error());
    Union u;
    if (r.ok()) {
      u.result = std::move(r).value();
    } else {
      u.err = r.error();
    }
    // The queue has room for both attempts' messages, so this never waits.
    if (call->results.TrySend(std::move(u))) xsync::Fatal("fast retrier results queue is full");
  }

  static core::Task<void> RunAttempt(std::shared_ptr<FastRetrier> self, std::shared_ptr<Call> call,
                                     core::Duration p99) {
    co_await Attempt1(self, call, p99);
    DecNumOutstanding(*call);
  }

  static core::Task<void> RunHedge(std::shared_ptr<FastRetrier> self, std::shared_ptr<Call> call,
                                   core::Duration p99, instrumentation::TagSet tags) {
    core::Error err = co_await xsync::AwaitSleep(call->ctx, p99, self->clock_);
    if (!err && !call->result.IsDone()) {
      self->Metrics().IncCounter("fast_retrier_speculative_retry", tags, 1);
      co_await Attempt1(self, call, p99);
    }
    DecNumOutstanding(*call);
  }

  static core::Task<void> Collect(std::shared_ptr<Call> call) {
    bool succeeded = false;
    core::Error last_err;
    for (;;) {
      auto msg = co_await call->results.Receive(core::Context());
      if (!msg.ok()) break;  // closed: both attempts are done
      if (!succeeded) {
        if (msg->err) {
          last_err = msg->err;
        } else {
          succeeded = true;
          std::unique_lock lock(call->mu);
          if (call->abandoned) {
            lock.unlock();
            call->discard(std::move(msg->result));
          } else {
            call->result.Resolve(std::move(msg->result));
          }
        }
      } else if (!msg->err) {
        call->discard(std::move(msg->result));
      }
    }
    if (!succeeded) {
      std::lock_guard lock(call->mu);
      call->result.Reject(last_err);
    }
    call->on_complete();
  }

  static void DecNumOutstanding(Call& call) {
    int left = call.num_outstanding.fetch_sub(1) - 1;
    if (left < 0) {
      xsync::Fatal(
          core::Sprintf("[invariant violation] numOutstanding dropped below zero: %d", left));
    }
    if (left == 0) call.results.Close();
  }

  const FastRetrierOptions opts_;
  instrumentation::Scope scope_;
  mutable std::mutex mu_;
  std::atomic<int64_t> sample_count_{0};
  DDSketch latency_ms_;
  std::string name_;
  core::Clock& clock_;
  core::Executor& ex_;
  instrumentation::TagSet initial_tags_, learned_tags_;
};

}  // namespace vt::xretry
