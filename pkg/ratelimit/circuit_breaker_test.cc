/*
 * Checks the default circuit breaker, the keyed breaker cache and the local rate limiter on a fake
 * clock. Breaker tests compare returned errors and states with the metric series kept by
 * RecordingMetrics and the log text kept by Lines. Rate limiter tests that wait run a coroutine on
 * an executor, poll until it has put a timer on the fake clock, and only then advance that clock.
 * Time limits on futures are real time, since the coroutine resumes on another thread.
 */
#include "pkg/ratelimit/circuit_breaker.h"

#include <boost/asio/detached.hpp>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "gtest/gtest.h"
#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"
#include "pkg/ratelimit/ratelimiter.h"

namespace vt::ratelimit {
namespace {

using instrumentation::BucketSet;
using instrumentation::TagSet;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Keeps the last value of every series, keyed "name{tags}".
class RecordingMetrics final : public instrumentation::InternalMetricsClient {
 public:
  TagSet Tags() const override { return TagSet(); }
  instrumentation::MetricsClientPtr With(std::vector<logging::Attr>) const override {
    return nullptr;
  }
  instrumentation::MetricsClientPtr WithoutTags() const override { return nullptr; }
  // Returns -1 for a series never written, which tells it apart from a counter created at 0.
  double Get(const std::string& series) const {
    std::lock_guard lock(mu_);
    auto it = values_.find(series);
    return it == values_.end() ? -1 : it->second;
  }
  void Distribution(std::string_view n, const TagSet& t, double v,
                    const BucketSet&) const override {
    Set(n, t, v);
  }
  void DistributionLowCard(std::string_view n, const TagSet& t, double v,
                           const BucketSet&) const override {
    Set(n, t, v);
  }
  void DistributionRaw(std::string_view n, const TagSet& t, double v,
                       const BucketSet&) const override {
    Set(n, t, v);
  }
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override { Add(n, t, c); }
  void IncCounterLowCard(std::string_view n, const TagSet& t, int64_t c) const override {
    Add(n, t, c);
  }
  void IncCounterRaw(std::string_view n, const TagSet& t, int64_t c) const override {
    Add(n, t, c);
  }
  void Latency(std::string_view, const TagSet&, core::Duration, const BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const TagSet&, core::Duration,
                      const BucketSet&) const override {}
  void LatencyRaw(std::string_view, const TagSet&, core::Duration,
                  const BucketSet&) const override {}
  void SetGauge(std::string_view n, const TagSet& t, double v) const override { Set(n, t, v); }
  void SetGaugeLowCard(std::string_view n, const TagSet& t, double v) const override {
    Set(n, t, v);
  }
  void SetGaugeRaw(std::string_view n, const TagSet& t, double v) const override { Set(n, t, v); }

 private:
  // A comma follows each tag, the last one too, so expected keys look like
  // "circuit_breaker_count{name=bucket_read,state=open,}".
  static std::string Key(std::string_view n, const TagSet& t) {
    std::string k(n);
    k += "{";
    for (const auto& [label, value] : t.PrometheusTags()) k += label + "=" + value + ",";
    k += "}";
    return k;
  }
  void Add(std::string_view n, const TagSet& t, int64_t c) const {
    std::lock_guard lock(mu_);
    // A missing series starts at 0 and is kept even when 0 is added, which is how the zero counts
    // made at build become visible.
    auto [it, fresh] = values_.try_emplace(Key(n, t), 0);
    it->second += static_cast<double>(c);
  }
  void Set(std::string_view n, const TagSet& t, double v) const {
    std::lock_guard lock(mu_);
    values_[Key(n, t)] = v;
  }
  // Mutable because the recording methods of the metrics interface are const.
  mutable std::mutex mu_;
  mutable std::map<std::string, double> values_;
};

// Joins all log lines into one text, so a test can compare the positions of messages to check
// their order.
class Lines final : public logging::LineWriter {
 public:
  void WriteLine(std::string_view line) override {
    std::lock_guard lock(mu_);
    text_ += std::string(line) + "\n";
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// Has no metrics client, so breakers built with it take the fallback in BreakerMetrics.
instrumentation::Scope NoScope() {
  return instrumentation::Scope(logging::Logger(), nullptr, nullptr);
}

class CircuitBreakerTest : public ::testing::Test {
 protected:
  CircuitBreakerPtr Make() {
    // Debug level keeps the Info lines of the half-open and closing transitions as well as the
    // opening warning.
    logging::Logger logger(std::make_shared<logging::StructuredLogger>(
        logging::NewJSONHandler(lines_, {logging::LevelDebug})));
    return NewDefaultCircuitBreaker(instrumentation::Scope(logger, metrics_, nullptr),
                                    "bucket_read", {}, clock_);
  }
  // Opens the breaker with 100 failures of "boom".
  static void Open(CircuitBreaker& cb) {
    // One hundred is the minimum count at which the engine judges the rate. The last permit is
    // still granted, because the breaker opens only when that failure is recorded. A failed ASSERT
    // here leaves this helper, not the calling test.
    for (int i = 0; i < 100; ++i) {
      ASSERT_FALSE(cb.TryAcquirePermitOrError());
      cb.RecordFailureIfError(core::Error("boom"));
    }
    ASSERT_EQ(cb.State(), "open");
  }
  double M(const std::string& s) const { return metrics_->Get(s); }

  core::FakeClock clock_;
  std::shared_ptr<RecordingMetrics> metrics_ = std::make_shared<RecordingMetrics>();
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

TEST_F(CircuitBreakerTest, OpensRefusesThenHalfOpenAndCloses) {
  auto cb = Make();
  EXPECT_EQ(M("circuit_breaker_count{name=bucket_read,state=open,}"), 0);
  EXPECT_EQ(M("circuit_breaker_state_set{name=bucket_read,state=close,}"), 1);
  // At build only the closed gauge is written, so the open one does not exist yet.
  EXPECT_EQ(M("circuit_breaker_state_set{name=bucket_read,state=open,}"), -1);

  // One short of the minimum of 100, so even a rate of 100 % leaves the breaker closed.
  for (int i = 0; i < 99; ++i) cb->RecordFailureIfError(core::Error("boom"));
  EXPECT_EQ(cb->State(), "closed");
  // The hundredth failure opens the breaker and is also the sample that refusals report.
  cb->RecordSuccessOrFailure(core::Error("last"));
  EXPECT_EQ(cb->State(), "open");
  EXPECT_EQ(M("circuit_breaker_hits{name=bucket_read,outcome=error,}"), 100);
  EXPECT_EQ(M("circuit_breaker_count{name=bucket_read,state=open,}"), 1);
  EXPECT_EQ(M("circuit_breaker_state_set{name=bucket_read,state=open,}"), 1);
  // A transition writes all three gauges, so the state that was left drops to 0.
  EXPECT_EQ(M("circuit_breaker_state_set{name=bucket_read,state=close,}"), 0);

  // Refused for 5 s, always with the same wrapped sample error.
  core::Error first = cb->TryAcquirePermitOrError();
  EXPECT_EQ(first.message(), "circuitbreaker is open. sample error: last");
  clock_.Advance(milliseconds(4999));
  core::Error again = cb->TryAcquirePermitOrError();
  // No failure was counted between the two refusals, so both return the one stored error.
  EXPECT_TRUE(again.SameAs(first));
  EXPECT_EQ(M("circuit_breaker_permit{name=bucket_read,outcome=error,}"), 2);
  clock_.Advance(milliseconds(1));

  // Half-open: ten trial permits at once, an eleventh is refused.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(cb->TryAcquirePermitOrError()) << i;
  EXPECT_EQ(cb->State(), "half-open");
  // The state is half-open here, yet the refusal is the same as when open.
  EXPECT_TRUE(cb->TryAcquirePermitOrError());
  // Four of the five successes needed to close.
  for (int i = 0; i < 4; ++i) cb->RecordSuccess();
  EXPECT_EQ(cb->State(), "half-open");
  // An empty error counts as a success, the fifth.
  cb->RecordSuccessOrFailure(core::Error());
  EXPECT_EQ(cb->State(), "closed");
  EXPECT_EQ(M("circuit_breaker_count{name=bucket_read,state=halfopen,}"), 1);
  EXPECT_EQ(M("circuit_breaker_count{name=bucket_read,state=close,}"), 1);
  EXPECT_EQ(M("circuit_breaker_state_set{name=bucket_read,state=close,}"), 1);
  EXPECT_EQ(M("circuit_breaker_hits{name=bucket_read,outcome=success,}"), 5);
  std::string log = lines_->Text();
  size_t open = log.find(R"("level":"WARN","msg":"circuit breaker opening","name":"bucket_read")");
  size_t half =
      log.find(R"("level":"INFO","msg":"circuit breaker half-open","name":"bucket_read")");
  size_t close = log.find(R"("level":"INFO","msg":"circuit breaker closing","name":"bucket_read")");
  EXPECT_NE(open, std::string::npos) << log;
  EXPECT_LT(open, half);
  EXPECT_LT(half, close);
  // Needed on its own: a missing closing line gives npos, the largest value, and would pass the
  // order check above.
  EXPECT_NE(close, std::string::npos) << log;
}

TEST_F(CircuitBreakerTest, ReopenedBreakerIsForcedClosedFiveSecondsAfterHalfOpen) {
  auto cb = Make();
  Open(*cb);
  clock_.Advance(seconds(5));
  // This permit, 5 s after opening, starts half-open and sets the forced close for 10 s.
  ASSERT_FALSE(cb->TryAcquirePermitOrError());
  ASSERT_EQ(cb->State(), "half-open");
  clock_.Advance(seconds(2));
  // One permit was taken but six failures count, since the engine does not match outcomes to
  // permits. The sixth reopens the breaker at 7 s, with a delay that would last until 12 s.
  for (int i = 0; i < 6; ++i) cb->RecordFailureIfError(core::Error("still down"));
  ASSERT_EQ(cb->State(), "open");
  clock_.Advance(milliseconds(2999));
  EXPECT_EQ(cb->State(), "open");
  clock_.Advance(milliseconds(1));  // 5 s after entering half-open; the new delay has 2 s left
  EXPECT_EQ(cb->State(), "closed");
  EXPECT_EQ(M("circuit_breaker_count{name=bucket_read,state=open,}"), 2);
  // The single close is the forced one; no trial succeeded.
  EXPECT_EQ(M("circuit_breaker_count{name=bucket_read,state=close,}"), 1);
}

TEST_F(CircuitBreakerTest, CancellationsAndEndOfInputAreNeverCounted) {
  auto cb = Make();
  for (const core::Error& e :
       {core::ErrCanceled(), core::ErrEOF(), core::Errorf("read: %w", core::ErrCanceled())}) {
    EXPECT_TRUE(IsIgnorableForCircuitBreaking(e));
  }
  // A missed deadline says something about the dependency, so it is counted.
  EXPECT_FALSE(IsIgnorableForCircuitBreaking(core::ErrDeadlineExceeded()));
  // Twice the minimum count, yet no hit series appears because each outcome is dropped before the
  // metrics.
  for (int i = 0; i < 200; ++i) cb->RecordSuccessOrFailure(core::ErrCanceled());
  EXPECT_EQ(M("circuit_breaker_hits{name=bucket_read,outcome=success,}"), -1);
  cb->RecordFailureIfError(core::Error());
  EXPECT_EQ(M("circuit_breaker_hits{name=bucket_read,outcome=error,}"), -1);

  Open(*cb);
  clock_.Advance(seconds(5));
  // Ten permitted calls end in cancellation: their permits are never given back.
  for (int i = 0; i < 10; ++i) {
    // The first round turns the breaker half-open and starts the 5 s timer.
    ASSERT_FALSE(cb->TryAcquirePermitOrError());
    cb->RecordSuccessOrFailure(core::Errorf("call: %w", core::ErrCanceled()));
  }
  clock_.Advance(milliseconds(4999));
  // All ten permits are gone and no outcome has been recorded, so only the timer can end this
  // state.
  EXPECT_TRUE(cb->TryAcquirePermitOrError());
  EXPECT_EQ(cb->State(), "half-open");
  clock_.Advance(milliseconds(1));
  EXPECT_EQ(cb->State(), "closed");
  EXPECT_FALSE(cb->TryAcquirePermitOrError());
}

TEST_F(CircuitBreakerTest, AlwaysClosedAndKeyedBreakers) {
  const auto& ac = AlwaysClosed();
  // Enough failures to open a default breaker twice over.
  for (int i = 0; i < 200; ++i) ac->RecordFailureIfError(core::Error("x"));
  EXPECT_EQ(ac->State(), "closed");
  EXPECT_FALSE(ac->TryAcquirePermitOrError());

  int built = 0;
  KeyCircuitBreaker<int> kb(
      NoScope(),
      [&](const int& k) {
        ++built;
        return NewDefaultCircuitBreaker(NoScope(), core::Sprintf("stream_client_%d", k), {},
                                        clock_);
      },
      100, [](const int& k) { return std::to_string(k); });
  auto first = kb.Get(0);
  // A hit returns the same breaker and does not call the builder.
  EXPECT_EQ(kb.Get(0), first);
  for (int k = 1; k <= 100; ++k) kb.Get(k);  // the 101st key drops key 0
  EXPECT_EQ(built, 101);
  // Key 0 gets a new breaker with fresh state. The test still holds the old one, so the new object
  // cannot share its address.
  EXPECT_NE(kb.Get(0), first);
  EXPECT_EQ(built, 102);
  // The size is checked in the constructor, so the null builder is never called.
  EXPECT_DEATH(KeyCircuitBreaker<int>(NoScope(), nullptr, 0, nullptr),
               "must provide a positive size");
}

class RatelimiterTest : public ::testing::Test {
 protected:
  core::FakeClock clock_;
  core::Executor ex_{2, 1};
};

TEST_F(RatelimiterTest, TryAcquireRefillsOnTheClock) {
  // One token takes 10 s at this rate, and the bucket starts full with its single token.
  auto rl = NewLocalRateLimiter(0.1, 1, clock_);
  core::Context ctx;
  EXPECT_EQ(rl->Burst(), 1);
  EXPECT_TRUE(rl->TryAcquire(ctx));
  clock_.Advance(milliseconds(9999));
  EXPECT_FALSE(rl->TryAcquire(ctx));
  clock_.Advance(milliseconds(1));
  EXPECT_TRUE(rl->TryAcquire(ctx));
  // Two tokens exceed the burst of one, so no wait could ever make this succeed.
  EXPECT_FALSE(rl->TryAcquireN(ctx, 2));
  EXPECT_DEATH(NewLocalRateLimiter(1, 0, clock_), "burst must be > 0");
  EXPECT_FALSE(core::Is(core::Errorf("fetch: %w", ErrRatelimited()), core::ErrCanceled()));
  // Wrapping keeps the limiter's error recognisable to callers.
  EXPECT_TRUE(core::Is(core::Errorf("fetch: %w", ErrRatelimited()), ErrRatelimited()));
}

TEST_F(RatelimiterTest, AcquireWaitsForTokensOrRefusesAtOnce) {
  auto rl = NewLocalRateLimiter(10, 5, clock_);
  core::Context bg;
  // More than the burst never succeeds, and does not wait.
  EXPECT_TRUE(core::RunSync(rl->AcquireN(bg, 6), ex_));
  // Exactly the burst: it empties the bucket without waiting, as the clock does not move here.
  EXPECT_FALSE(core::RunSync(rl->AcquireN(bg, 5), ex_));

  // Tokens due after 300 ms: a deadline 100 ms away fails at once and takes nothing.
  auto [short_ctx, cancel] = core::WithTimeout(bg, milliseconds(100), clock_);
  core::Error refused = core::RunSync(rl->AcquireN(short_ctx, 3), ex_);
  EXPECT_TRUE(refused);
  // The deadline has not passed yet, so the early refusal is an error of its own.
  EXPECT_FALSE(core::Is(refused, core::ErrDeadlineExceeded()));
  EXPECT_NEAR(rl->Tokens(), 0, 1e-9);
  // Comes before the loop below, which takes any timer pending on clock_ as a sign that the
  // acquire is waiting.
  cancel();

  std::promise<core::Error> done;
  auto f = done.get_future();
  core::asio::co_spawn(
      ex_.executor(), [&]() -> core::Task<void> { done.set_value(co_await rl->AcquireN(bg, 3)); },
      core::asio::detached);
  // The tokens are taken at once and earned back over 300 ms.
  for (int i = 0; i < 1000 && clock_.PendingTimers() == 0; ++i) {
    // Gives the coroutine up to about a second of real time to start waiting. Advancing the clock
    // sooner would start its 300 ms too late.
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_NEAR(rl->Tokens(), -3, 1e-9);
  clock_.Advance(milliseconds(299));
  // A short real wait, so that a coroutine resumed too early would have time to show it.
  EXPECT_EQ(f.wait_for(milliseconds(20)), std::future_status::timeout);
  // 300 ms at 10 tokens a second earn back the three that were taken.
  clock_.Advance(milliseconds(1));
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_FALSE(f.get());

  auto [ended, end] = core::WithCancel(bg);
  end();
  // A context that has already ended is reported as cancelled.
  EXPECT_TRUE(core::Is(core::RunSync(rl->AcquireN(ended, 1), ex_), core::ErrCanceled()));
}

// A wait that ends with its context takes no tokens: the callers after it get the whole rate.
TEST_F(RatelimiterTest, AnAbandonedWaitGivesItsTokensBack) {
  auto rl = NewLocalRateLimiter(1, 1, clock_);
  core::Context bg;
  ASSERT_TRUE(rl->TryAcquire(bg));
  auto [ctx, cancel] = core::WithCancel(bg);
  std::promise<core::Error> done;
  auto f = done.get_future();
  core::asio::co_spawn(
      ex_.executor(),
      [&, c = ctx]() -> core::Task<void> { done.set_value(co_await rl->AcquireN(c, 1)); },
      core::asio::detached);
  for (int i = 0; i < 1000 && clock_.PendingTimers() == 0; ++i) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  // Makes sure the caller is really waiting, so that the cancellation below ends a wait and not a
  // call that has yet to begin.
  ASSERT_EQ(clock_.PendingTimers(), 1u);
  // The single token was already gone, so the waiting caller takes the balance from 0 to -1.
  EXPECT_NEAR(rl->Tokens(), -1, 1e-9);
  clock_.Advance(milliseconds(500));
  cancel();
  ASSERT_EQ(f.wait_for(seconds(10)), std::future_status::ready);
  EXPECT_TRUE(core::Is(f.get(), core::ErrCanceled()));
  // Half a second earned 0.5, which made -0.5, and the cancelled wait gave 1 back.
  EXPECT_NEAR(rl->Tokens(), 0.5, 1e-9);
  // One second after the first token the next is due, as if the abandoned caller never asked.
  clock_.Advance(milliseconds(500));
  // The balance is 0.5 + 0.5 = 1. Had the token not been returned it would be 0, and this call
  // would be refused.
  EXPECT_TRUE(rl->TryAcquire(bg));
}

}  // namespace
}  // namespace vt::ratelimit
