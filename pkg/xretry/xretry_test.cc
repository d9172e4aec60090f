/*
 * Tests the quantile sketch, the hedged calls of FastRetrier and the plain retry loop of Do and
 * DoCtx. The asynchronous tests run coroutines on an executor while the test thread steps a
 * FakeClock, opens gates and polls with Eventually. The order matters: a test that steps a wait
 * exactly first sees its timer pending and only then advances the clock, because a timer armed
 * later would count from the later time. Results come back through promises, and side effects
 * through atomics and the Counters metrics client.
 */
#include <atomic>
#include <boost/asio/detached.hpp>
#include <cmath>
#include <future>
#include <map>
#include <thread>

#include "gtest/gtest.h"
#include "pkg/xretry/ddsketch.h"
#include "pkg/xretry/fast_retrier.h"
#include "pkg/xretry/retry.h"

namespace vt::xretry {
namespace {

using core::Error;
using core::Result;
using core::Task;
using instrumentation::BucketSet;
using instrumentation::TagSet;
using std::chrono::milliseconds;
using std::chrono::seconds;
namespace asio = core::asio;

// RunSync for results that are not default-constructible (Asio's co_spawn needs that).
template <class T>
T RunTask(Task<T> task, core::Executor& ex) {
  std::promise<T> p;
  auto f = p.get_future();
  asio::co_spawn(
      ex.executor(),
      [&p, t = std::move(task)]() mutable -> Task<void> { p.set_value(co_await std::move(t)); },
      asio::detached);
  // Blocks this thread until the coroutine has set the value, so p, captured by reference, stays
  // in scope until then.
  return f.get();
}

// Polls in real time, sleeping about 1 ms up to 5000 times, and looks once more after the last
// sleep. The condition runs many times, so it should only observe.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 5000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return cond();
}

// Remembers counters and distributions by name and tags so that tests can read them back;
// latencies, gauges and the low-cardinality calls are ignored. The interface's methods are const
// and may be called from executor threads, hence the mutable map behind a mutable mutex.
class Counters final : public instrumentation::InternalMetricsClient {
 public:
  double Get(const std::string& series) const {
    std::lock_guard lock(mu_);
    auto it = v_.find(series);
    // A series that was never written reads as 0, so a test can check that something did not
    // happen.
    return it == v_.end() ? 0 : it->second;
  }
  TagSet Tags() const override { return TagSet(); }
  instrumentation::MetricsClientPtr With(std::vector<logging::Attr>) const override {
    return nullptr;
  }
  instrumentation::MetricsClientPtr WithoutTags() const override { return nullptr; }
  void Distribution(std::string_view n, const TagSet& t, double v,
                    const BucketSet&) const override {
    // A distribution keeps its latest value, while counters add up.
    Put(n, t, v, false);
  }
  void DistributionLowCard(std::string_view, const TagSet&, double,
                           const BucketSet&) const override {}
  void DistributionRaw(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override {
    Put(n, t, c, true);
  }
  void IncCounterLowCard(std::string_view, const TagSet&, int64_t) const override {}
  void IncCounterRaw(std::string_view n, const TagSet& t, int64_t c) const override {
    Put(n, t, c, true);
  }
  void Latency(std::string_view, const TagSet&, core::Duration, const BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const TagSet&, core::Duration,
                      const BucketSet&) const override {}
  void LatencyRaw(std::string_view, const TagSet&, core::Duration,
                  const BucketSet&) const override {}
  void SetGauge(std::string_view, const TagSet&, double) const override {}
  void SetGaugeLowCard(std::string_view, const TagSet&, double) const override {}
  void SetGaugeRaw(std::string_view, const TagSet&, double) const override {}

 private:
  void Put(std::string_view n, const TagSet& t, double v, bool add) const {
    std::string k(n);
    // The tags are joined as ConcatTags gives them, so a key looks like
    // fast_retrier_execution{is_initial:truename:file_cache_blob_store}.
    k += "{" + t.ConcatTags() + "}";
    std::lock_guard lock(mu_);
    if (add) {
      v_[k] += v;
    } else {
      v_[k] = v;
    }
  }
  mutable std::mutex mu_;
  mutable std::map<std::string, double> v_;
};

TEST(DDSketchTest, QuantilesWithinRelativeAccuracy) {
  auto s = DDSketch::Create(0.01);
  ASSERT_TRUE(s.ok());
  EXPECT_FALSE(s->GetValueAtQuantile(0.5).ok());  // empty
  for (int v = 1; v <= 10000; ++v) s->Add(v);
  for (double q : {0.0, 0.25, 0.5, 0.9, 0.98, 1.0}) {
    // The values are 1 to 10000, so quantile q lies at 1 + q × 9999; the median is 5000.5.
    double want = 1 + q * 9999;
    auto got = s->GetValueAtQuantile(q);
    ASSERT_TRUE(got.ok());
    // The tolerance is the sketch's 1% plus a little slack: about 50.5 at the median.
    EXPECT_NEAR(*got, want, want * 0.0101) << q;
  }
  // Scaling every weight keeps the shape.
  double before = *s->GetValueAtQuantile(0.98);
  // Reweight returns an error object, so false means success. Ten thousand samples at a tenth of
  // their weight count as 1000.
  ASSERT_FALSE(s->Reweight(0.1));
  EXPECT_NEAR(s->Count(), 1000, 1e-6);
  EXPECT_DOUBLE_EQ(*s->GetValueAtQuantile(0.98), before);
  EXPECT_TRUE(s->Reweight(0));
  EXPECT_TRUE(s->Reweight(1.5));
  EXPECT_FALSE(DDSketch::Create(0).ok());

  // Zeros must come back exactly, while 100 is held only to about 1%.
  auto z = DDSketch::Create(0.01);
  z->Add(0);
  z->Add(0);
  z->Add(100);
  EXPECT_EQ(*z->GetValueAtQuantile(0.5), 0);
  EXPECT_NEAR(*z->GetValueAtQuantile(1), 100, 1.01);
}

TEST(FastRetrierOptionsTest, ValidationInOrder) {
  // The minimum, maximum and initial latency, in that order; the remaining fields are left to
  // their defaults.
  FastRetrierOptions good{milliseconds(200), seconds(5), milliseconds(500)};
  struct Case {
    std::function<void(FastRetrierOptions&)> change;
    const char* error;  // "" when valid
  };
  // Each case starts from the valid set and changes it. The bounds of RetryQuantile are exclusive:
  // 0.9 and 1 are refused, 0.91 passes.
  const Case cases[] = {
      {[](auto&) {}, ""},
      {[](auto& o) { o = FastRetrierOptions{}; }, "Minlatency must be > 0"},
      {[](auto& o) { o.MaxLatency = {}; }, "MaxLatency must be > 0"},
      {[](auto& o) { o.InitialLatency = {}; }, "InitialLatency must be > 0"},
      {[](auto& o) { o.MinSampleCount = -1; }, "MinSampleCount must be positive or zero"},
      {[](auto& o) { o.ReweightByFraction = 1.5; }, "ReweightByFraction must be <= 1"},
      {[](auto& o) { o.RetryQuantile = 0.9; }, "RetryQuantile must be > 0.9"},
      {[](auto& o) { o.RetryQuantile = 0.91; }, ""},
      {[](auto& o) { o.RetryQuantile = 1; }, "RetryQuantile must be < 1"},
  };
  for (const Case& tc : cases) {
    FastRetrierOptions o = good;
    tc.change(o);
    // Defaults are filled in before validation, as a caller need not set more than the three
    // latencies.
    Error e = o.WithDefaults().Validate();
    EXPECT_EQ(e.message(), tc.error);
  }
  // New reports the same validation error behind a prefix of its own and builds no retrier.
  auto r = FastRetrier<int>::New(FastRetrierOptions{}, instrumentation::Scope({}, nullptr, nullptr),
                                 "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "error validating FastRetrierOptions: Minlatency must be > 0");
}

TEST(FastRetrierTest, HedgeDelayFollowsTheLearnedQuantile) {
  FastRetrierOptions o =
      FastRetrierOptions{milliseconds(200), seconds(1), milliseconds(500)}.WithDefaults();
  struct Case {
    double p99_ms;
    int64_t samples;
    core::Duration delay;
    bool initial;
  };
  // With 99 samples the learned value is ignored and the initial 500 ms apply; from 100 on it
  // counts. Then 12.7 ms is raised to the 200 ms minimum, 1234.9 ms loses its fraction, and NaN or
  // infinity falls back to the minimum. The 1234 ms result also shows that the one-second maximum
  // does not cut the delay here.
  for (const Case& tc :
       {Case{5000, 99, milliseconds(500), true}, Case{12.7, 100, milliseconds(200), false},
        Case{1234.9, 100, milliseconds(1234), false}, Case{NAN, 100, milliseconds(200), false},
        Case{INFINITY, 100, milliseconds(200), false}}) {
    auto h = internal::HedgeDelay(o, tc.p99_ms, tc.samples);
    EXPECT_EQ(h.delay, tc.delay) << tc.p99_ms;
    EXPECT_EQ(h.is_initial, tc.initial) << tc.p99_ms;
  }
}

// Runs hedged calls whose attempts end only when the test opens their gates, so a test decides
// which attempt finishes first. Time for the hedge delay comes from the fake clock.
class FastRetrierCallTest : public ::testing::Test {
 protected:
  std::shared_ptr<FastRetrier<int>> Make() {
    auto r = FastRetrier<int>::New({milliseconds(200), seconds(5), milliseconds(500)},
                                   instrumentation::Scope({}, metrics_, nullptr),
                                   "file_cache_blob_store", clock_, ex_);
    EXPECT_TRUE(r.ok());
    return *r;
  }
  // Attempt i waits for gates_[i] and then returns outcomes_[i].
  FastRetrier<int>::Attempt Gated() {
    // The coroutine reads this from the closure, not from its own frame, so the Attempt must
    // outlive the runs it starts.
    return [this](core::Context) -> Task<Result<int>> {
      // The start order is the attempt's index: 0 for the first, 1 for the speculative one. The
      // fixture has gates and outcomes for these two alone.
      int i = started_.fetch_add(1);
      // The wait takes an empty context, so cancelling the call does not end the attempt; a loser
      // stays in flight until its gate opens.
      co_await xsync::AwaitEvent(gates_[i], core::Context());
      co_return outcomes_[i];
    };
  }
  std::future<Result<int>> Start(std::shared_ptr<FastRetrier<int>> fr, core::Context ctx) {
    // Shared, because the coroutine goes on after Start has returned.
    auto p = std::make_shared<std::promise<Result<int>>>();
    auto f = p->get_future();
    asio::co_spawn(
        ex_.executor(),
        [=, this]() -> Task<void> {
          auto r = co_await fr->DoCtx(
              ctx, Gated(), [this](int v) { discarded_.push_back(v); },
              [this] { completed_.fetch_add(1); });
          p->set_value(std::move(r));
        },
        asio::detached);
    return f;
  }
  static bool Pending(std::future<Result<int>>& f) {
    // Allows 20 ms of real time; the fake clock plays no part here.
    return f.wait_for(milliseconds(20)) == std::future_status::timeout;
  }
  double M(const std::string& s) const { return metrics_->Get(s); }

  core::FakeClock clock_;
  core::Executor ex_{4, 1};
  std::shared_ptr<Counters> metrics_ = std::make_shared<Counters>();
  core::Event gates_[2];
  std::vector<Result<int>> outcomes_ = {Result<int>(0), Result<int>(1)};
  std::atomic<int> started_{0};
  std::vector<int> discarded_;  // written by the collector only
  // Tests wait for this to rise before they read discarded_, which is a plain vector without a
  // lock.
  std::atomic<int> completed_{0};
};

TEST_F(FastRetrierCallTest, SecondAttemptAfterInitialLatencyAndLoserDiscarded) {
  auto fr = Make();
  auto f = Start(fr, core::Context());
  // The hedge timer must be armed before the clock moves, or the 499 ms below would not count from
  // the start of its wait.
  ASSERT_TRUE(Eventually([&] { return started_ == 1 && clock_.PendingTimers() == 1; }));
  clock_.Advance(milliseconds(499));
  EXPECT_EQ(clock_.PendingTimers(), 1U);
  EXPECT_EQ(started_, 1);
  // Reaches the initial 500 ms exactly; one millisecond earlier the timer was still pending.
  clock_.Advance(milliseconds(1));
  ASSERT_TRUE(Eventually([&] { return started_ == 2; }));
  gates_[1].Set();  // the speculative attempt wins
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().value(), 1);
  // The winner's result is back while the first attempt still waits at its gate, so the call is
  // not complete yet.
  EXPECT_EQ(completed_, 0);
  gates_[0].Set();
  ASSERT_TRUE(Eventually([&] { return completed_ == 1; }));
  // The loser's value is outcomes_[0], which is 0.
  EXPECT_EQ(discarded_, std::vector<int>{0});
  EXPECT_EQ(M("fast_retrier_speculative_retry{is_initial:truename:file_cache_blob_store}"), 1);
  EXPECT_EQ(M("fast_retrier_execution{is_initial:truename:file_cache_blob_store}"), 1);
  EXPECT_EQ(M("fast_retrier_p99_ms{is_initial:truename:file_cache_blob_store}"), 500);
  // Both attempts succeeded, and the loser's latency counts as a sample too.
  EXPECT_EQ(fr->SampleCount(), 2);
}

TEST_F(FastRetrierCallTest, FastFailureStillWaitsForTheHedge) {
  outcomes_[0] = Error("first failed");
  auto fr = Make();
  auto f = Start(fr, core::Context());
  ASSERT_TRUE(Eventually([&] { return started_ == 1 && clock_.PendingTimers() == 1; }));
  clock_.Advance(milliseconds(10));
  gates_[0].Set();
  // The failure neither ends the call nor brings the second attempt forward.
  EXPECT_TRUE(Pending(f));
  // 10 + 490 ms make up the full 500 ms, counted from the first attempt's start and not from its
  // failure.
  clock_.Advance(milliseconds(490));
  ASSERT_TRUE(Eventually([&] { return started_ == 2; }));
  gates_[1].Set();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().value(), 1);
  ASSERT_TRUE(Eventually([&] { return completed_ == 1; }));
  // The loser failed, so there is no value to discard.
  EXPECT_TRUE(discarded_.empty());
}

TEST_F(FastRetrierCallTest, BothFailReturnsTheLastError) {
  outcomes_ = {Error("first"), Error("second")};
  auto fr = Make();
  auto f = Start(fr, core::Context());
  ASSERT_TRUE(Eventually([&] { return started_ == 1 && clock_.PendingTimers() == 1; }));
  clock_.Advance(milliseconds(500));
  ASSERT_TRUE(Eventually([&] { return started_ == 2; }));
  gates_[1].Set();
  EXPECT_TRUE(Pending(f));
  gates_[0].Set();  // finishes last
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  // The error returned is that of the attempt that finished last, which here is the first one
  // started.
  EXPECT_EQ(f.get().error().message(), "first");
  // Failures do not raise the count that ends the initial phase.
  EXPECT_EQ(fr->SampleCount(), 0);
}

TEST_F(FastRetrierCallTest, FirstSuccessBeforeDelayStartsNoSecondAttempt) {
  auto fr = Make();
  auto f = Start(fr, core::Context());
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  gates_[0].Set();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_EQ(f.get().value(), 0);
  // Goes well past the 500 ms delay, to show that the finished call left no hedge behind.
  clock_.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return completed_ == 1; }));
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(M("fast_retrier_speculative_retry{is_initial:truename:file_cache_blob_store}"), 0);
}

TEST_F(FastRetrierCallTest, ContextEndingBeforeDelayReturnsAtOnce) {
  auto fr = Make();
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto f = Start(fr, ctx);
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  // The clock has not moved and the gate is still shut, so only the context can end the call.
  cancel();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(core::Is(f.get().error(), core::ErrCanceled()));
  clock_.Advance(seconds(1));
  // The abandoned call's late success is handed to the discard function, not dropped.
  gates_[0].Set();
  ASSERT_TRUE(Eventually([&] { return completed_ == 1; }));
  // The second that passed after the cancellation started no speculative attempt.
  EXPECT_EQ(started_, 1);
  EXPECT_EQ(discarded_, std::vector<int>{0});
}

TEST_F(FastRetrierCallTest, AttemptsKeepTheRetrierAliveAfterItsLastOwnerLetGo) {
  auto fr = Make();
  // Observes the retrier's lifetime without extending it.
  std::weak_ptr<FastRetrier<int>> weak = fr;
  auto [ctx, cancel] = core::WithCancel(core::Context());
  auto f = Start(fr, ctx);
  ASSERT_TRUE(Eventually([&] { return started_ == 1; }));
  cancel();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(core::Is(f.get().error(), core::ErrCanceled()));
  fr.reset();
  // The first attempt still runs and records its latency in the retrier when it ends.
  EXPECT_FALSE(weak.expired());
  gates_[0].Set();
  ASSERT_TRUE(Eventually([&] { return completed_ == 1; }));
  EXPECT_EQ(discarded_, std::vector<int>{0});
  // Polled, because the last reference may go only after completed_ has risen.
  ASSERT_TRUE(Eventually([&] { return weak.expired(); }));
}

TEST_F(FastRetrierCallTest, LearnedDelayAndReweighting) {
  auto fr = Make();
  // Failures record 1.1 × the delay (capped), successes their latency; neither counts below.
  fr->RecordSample(seconds(10), milliseconds(1), Error("x"));
  EXPECT_EQ(fr->SampleCount(), 0);
  // Stops at 9999 successes, one short of the reweighting.
  for (int i = 1; i < 10000; ++i) fr->RecordSample(milliseconds(500), milliseconds(300), Error());
  // The 9999 successes and the one failure above: a failure adds weight to the sketch though it
  // does not add to SampleCount.
  EXPECT_NEAR(fr->SketchWeight(), 10000, 1e-6);
  fr->RecordSample(milliseconds(500), milliseconds(300), Error());  // the 10,000th success
  // The 10,000th success is added first and then everything is scaled: 10001 × 0.1 = 1000.1.
  EXPECT_NEAR(fr->SketchWeight(), 1000.1, 1e-6);
  fr->RecordSample(milliseconds(500), milliseconds(300), Error());
  // New samples enter at full weight, so they count ten times as much as those before the scaling.
  EXPECT_NEAR(fr->SketchWeight(), 1001.1, 1e-6);

  // Past the initial phase the hedge follows the learned 98th percentile (about 300 ms).
  auto f = Start(fr, core::Context());
  ASSERT_TRUE(Eventually([&] { return started_ == 1 && clock_.PendingTimers() == 1; }));
  // The sketch may be about 1% off, so the delay lies near 297 to 303 ms: 290 ms is surely before
  // it and 305 ms surely after.
  clock_.Advance(milliseconds(290));
  EXPECT_EQ(clock_.PendingTimers(), 1U);
  clock_.Advance(milliseconds(15));
  ASSERT_TRUE(Eventually([&] { return started_ == 2; }));
  // The tag now says false, since the delay was learned.
  EXPECT_EQ(M("fast_retrier_speculative_retry{is_initial:falsename:file_cache_blob_store}"), 1);
  // Both gates open together, so either attempt may win; only the completion is checked.
  gates_[0].Set();
  gates_[1].Set();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  ASSERT_TRUE(Eventually([&] { return completed_ == 1; }));
}

class RetryTest : public ::testing::Test {
 protected:
  core::FakeClock clock_;
  core::Executor ex_{2, 1};
};

TEST_F(RetryTest, FourAttemptsWithBackoffThenAllAttemptsFail) {
  // The waits double from 250 ms, and a maximum delay given as an option cuts them.
  struct Case {
    std::vector<Option> extra;
    // One entry fewer than there are attempts, since no wait follows the last.
    std::vector<int> waits_ms;
  };
  // 250 ms shifted by 0, 1 and 2 gives 250, 500 and 1000; a cap of 300 ms leaves the first alone
  // and cuts the other two.
  const Case cases[] = {{{}, {250, 500, 1000}}, {{MaxDelay(milliseconds(300))}, {250, 300, 300}}};
  for (const Case& c : cases) {
    // The first wait is 250 ms in both cases, so the second tells them apart in a failure message.
    SCOPED_TRACE(c.waits_ms[1]);
    std::atomic<int> attempts{0};
    std::function<Task<Result<int>>()> fn = [&]() -> Task<Result<int>> {
      int n = attempts.fetch_add(1) + 1;
      co_return Error(core::Sprintf("attempt %d failed", n));
    };
    std::promise<Result<int>> p;
    auto f = p.get_future();
    // No jitter here, so that each wait can be stepped exactly: with jitter, the next wait is
    // armed while the clock is still stepping through the previous one and starts from that
    // moment.
    std::vector<Option> opts = {WithClock(clock_), MaxJitter(core::Duration(1))};
    // DoCtx puts its own settings first and the caller's after them, so this cap replaces its 15
    // s.
    opts.insert(opts.end(), c.extra.begin(), c.extra.end());
    asio::co_spawn(
        ex_.executor(),
        [&]() -> Task<void> { p.set_value(co_await DoCtx<int>(core::Context(), fn, opts)); },
        asio::detached);
    for (int wait_ms : c.waits_ms) {
      ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
      // Read once the timer is pending, when the attempt before this wait has already been
      // counted.
      int before = attempts.load();
      // One millisecond short of the wait must not start the next attempt.
      clock_.Advance(milliseconds(wait_ms - 1));
      EXPECT_EQ(attempts.load(), before);
      EXPECT_EQ(clock_.PendingTimers(), 1U);
      clock_.Advance(milliseconds(1));
      ASSERT_TRUE(Eventually([&] { return attempts.load() == before + 1; }));
    }
    ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
    Result<int> r = f.get();
    EXPECT_EQ(attempts.load(), 4);
    EXPECT_EQ(r.error().message(),
              "All attempts fail:\n#1: attempt 1 failed\n#2: attempt 2 failed\n#3: attempt 3 "
              "failed\n#4: attempt 4 failed");
    EXPECT_EQ(AttemptErrors(r.error()).size(), 4U);
    // Unwrapping the combined error leads to the last attempt alone.
    EXPECT_EQ(core::Unwrap(r.error()).message(), "attempt 4 failed");
  }
}

TEST(RetryBackoffTest, DoublesAndAddsJitterBelowItsBound) {
  RetryConfig cfg;
  cfg.delay = milliseconds(250);
  for (uint32_t n = 0; n < 3; ++n) {
    for (int i = 0; i < 200; ++i) {
      core::Duration d = internal::Backoff(cfg, n);
      EXPECT_GE(d, milliseconds(250 << n));
      // The 100 ms are RetryConfig's default max_jitter, an exclusive bound: for n = 2 the wait
      // lies in [1000, 1100) ms.
      EXPECT_LT(d, milliseconds((250 << n) + 100));
    }
  }
  cfg.max_delay = milliseconds(300);
  // 250 ms shifted by 5 is 8000 ms. The result is exactly the cap because the cut comes after the
  // jitter.
  EXPECT_EQ(internal::Backoff(cfg, 5), milliseconds(300));
}

TEST_F(RetryTest, ErrorListMatchesEveryAttemptError) {
  static const Error kFirst("first sentinel");
  int n = 0;
  std::function<Task<Result<int>>()> fn = [&]() -> Task<Result<int>> {
    ++n;
    // The sentinel sits in the first error and the second is unrelated. Unwrapping reaches only
    // the last error, so the match below has to come from the payload's search through the list.
    co_return n == 1 ? core::Errorf("wrapped: %w", kFirst) : Error("other");
  };
  auto r = RunTask(
      DoCtx<int>(core::Context(), fn, {Delay(milliseconds(1)), MaxJitter({}), Attempts(2)}), ex_);
  EXPECT_TRUE(core::Is(r.error(), kFirst));
  EXPECT_FALSE(core::Is(r.error(), core::ErrCanceled()));
}

TEST_F(RetryTest, UnrecoverableErrorIsAttemptedOnce) {
  static const Error kCause("bad request");
  // The limits take different paths through Do: 4 ends in a combined error, 0 returns the
  // attempt's own error.
  for (uint32_t limit : {4u, 0u}) {
    int n = 0;
    std::function<Task<Result<int>>()> fn = [&]() -> Task<Result<int>> {
      ++n;
      co_return Unrecoverable(core::Errorf("call: %w", kCause));
    };
    auto r = RunTask(DoCtx<int>(core::Context(), fn, {Attempts(limit)}), ex_);
    // The mark stops the run even though the limit of 4 would allow three more attempts.
    EXPECT_EQ(n, 1) << limit;
    EXPECT_TRUE(core::Is(r.error(), kCause));
    if (limit == 0) {
      // Without a limit the attempt's own error comes back, mark and all.
      EXPECT_EQ(r.error().message(), "call: bad request");
      EXPECT_FALSE(IsRecoverable(r.error()));
    } else {
      // The list has a single entry, and marking did not change its text.
      EXPECT_EQ(r.error().message(), "All attempts fail:\n#1: call: bad request");
    }
  }
}

TEST_F(RetryTest, UnlimitedRunsUntilPredicateOrSuccess) {
  int n = 0;
  std::function<Task<Result<int>>()> fn = [&]() -> Task<Result<int>> {
    ++n;
    // Two failures and then a success, so the run ends on its third call without a limit.
    if (n < 3) co_return Error("transient");
    co_return 42;
  };
  auto r = RunTask(DoCtx<int>(core::Context(), fn,
                              {Attempts(0), Delay(std::chrono::microseconds(1)), MaxJitter({})}),
                   ex_);
  EXPECT_EQ(r.value(), 42);
  EXPECT_EQ(n, 3);

  // The predicate is asked once per failure: the first lowers the budget to 1 and retries, the
  // second lowers it to 0 and stops after two calls.
  int budget = 2;
  n = 0;
  std::function<Task<Result<int>>()> failing = [&]() -> Task<Result<int>> {
    ++n;
    co_return Error(core::Sprintf("fail %d", n));
  };
  auto stopped =
      RunTask(DoCtx<int>(core::Context(), failing,
                         {Attempts(0), Delay(std::chrono::microseconds(1)), MaxJitter({}),
                          RetryIf([&](const Error&) { return --budget > 0; })}),
              ex_);
  EXPECT_EQ(n, 2);
  // Without a limit the last attempt's error comes back as it is, not in a list.
  EXPECT_EQ(stopped.error().message(), "fail 2");
}

TEST_F(RetryTest, ContextEndsDuringWait) {
  auto [ctx, cancel] = core::WithCancel(core::Context());
  cancel();
  int n = 0;
  std::function<Task<Result<int>>()> fn = [&]() -> Task<Result<int>> {
    ++n;
    co_return Error("x");
  };
  auto r = RunTask(DoCtx<int>(ctx, fn), ex_);
  // Do looks at the context before the first attempt, so one that has already ended means fn is
  // never called.
  EXPECT_EQ(n, 0);
  EXPECT_TRUE(core::Is(r.error(), core::ErrCanceled()));

  auto [ctx2, cancel2] = core::WithCancel(core::Context());
  std::promise<Result<int>> p;
  auto f = p.get_future();
  std::vector<Option> opts = {WithClock(clock_)};
  core::Context c = ctx2;
  asio::co_spawn(
      ex_.executor(), [&]() -> Task<void> { p.set_value(co_await DoCtx<int>(c, fn, opts)); },
      asio::detached);
  // A pending timer shows that the first attempt has failed and the run is in its wait. The fake
  // clock is never advanced here, so only the cancellation can end that wait.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  cancel2();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  Result<int> got = f.get();
  // The context's error is listed as a second entry although only one attempt ran, and core::Is
  // finds it through the list.
  EXPECT_EQ(got.error().message(), "All attempts fail:\n#1: x\n#2: context canceled");
  EXPECT_TRUE(core::Is(got.error(), core::ErrCanceled()));
}

}  // namespace
}  // namespace vt::xretry
