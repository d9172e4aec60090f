/*
 * Drives the breaker engine and the token bucket on a fake clock, so limits of time can be checked
 * to the millisecond without sleeping. The engine tests share one configuration, and its callbacks
 * append to events_, which lets a test compare the exact order of transitions. The token bucket
 * tests follow the balance as tokens are taken, reserved and earned back.
 */
#include "pkg/ratelimit/breaker_engine.h"

#include <vector>

#include "gtest/gtest.h"
#include "pkg/ratelimit/token_bucket.h"

namespace vt::ratelimit {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

class BreakerEngineTest : public ::testing::Test {
 protected:
  BreakerEngine Make() {
    BreakerConfig cfg;
    cfg.failure_rate_threshold = 30;
    cfg.min_executions = 100;
    cfg.thresholding_period = seconds(5);
    cfg.delay = seconds(5);
    cfg.success_threshold = 5;
    cfg.success_thresholding_capacity = 10;
    cfg.on_open = [this] { events_.push_back("open"); };
    cfg.on_close = [this] { events_.push_back("close"); };
    cfg.on_half_open = [this] { events_.push_back("halfopen"); };
    cfg.clock = &clock_;
    // The engine holds a mutex and so cannot be copied or moved; returning it works because the
    // temporary is built directly in the caller's variable. It keeps a pointer to clock_ and
    // callbacks that use this, so it must not outlive the fixture.
    return BreakerEngine(cfg);
  }
  core::FakeClock clock_;
  std::vector<std::string> events_;
};

TEST_F(BreakerEngineTest, OpensAtHundredExecutionsWithThirtyPercentFailures) {
  struct Case {
    int successes, failures;
    bool opens;
  };
  for (Case tc : {Case{0, 99, false}, Case{0, 100, true}, Case{70, 30, true}, Case{71, 29, false},
                  Case{200, 84, true} /* 29.6 % rounds to 30 */, Case{200, 83, false}}) {
    SCOPED_TRACE(testing::Message() << tc.successes << "/" << tc.failures);
    BreakerEngine e = Make();
    // Successes go first so that the failure rate climbs to its final value. With 83 failures
    // first, the hundredth outcome would already open the breaker at 83 %.
    for (int i = 0; i < tc.successes; ++i) e.RecordSuccess();
    for (int i = 0; i < tc.failures; ++i) e.RecordFailure();
    EXPECT_EQ(e.State() == BreakerState::kOpen, tc.opens);
  }
}

TEST_F(BreakerEngineTest, WindowRollsOldOutcomesOut) {
  BreakerEngine e = Make();
  for (int i = 0; i < 60; ++i) e.RecordFailure();
  // Ten steps of 500 ms bring the ring back to the first bucket and empty it; otherwise the next
  // 60 failures would make 120 and open the breaker.
  clock_.Advance(milliseconds(5000));  // the first bucket leaves the window
  for (int i = 0; i < 60; ++i) e.RecordFailure();
  EXPECT_EQ(e.State(), BreakerState::kClosed);
  for (int i = 0; i < 40; ++i) e.RecordFailure();
  EXPECT_EQ(e.State(), BreakerState::kOpen);

  // A long pause clears the whole ring.
  BreakerEngine f = Make();
  for (int i = 0; i < 99; ++i) f.RecordFailure();
  // The pause spans 120 buckets, so the window is reset and the failure after it stands alone.
  clock_.Advance(seconds(60));
  f.RecordFailure();
  EXPECT_EQ(f.State(), BreakerState::kClosed);
}

TEST_F(BreakerEngineTest, OpenRefusesForDelayThenHalfOpenTrials) {
  BreakerEngine e = Make();
  for (int i = 0; i < 100; ++i) e.RecordFailure();
  ASSERT_EQ(e.State(), BreakerState::kOpen);
  clock_.Advance(milliseconds(4999));
  EXPECT_FALSE(e.TryAcquirePermit());
  e.RecordSuccess();  // outcomes while open change nothing
  EXPECT_EQ(e.State(), BreakerState::kOpen);
  clock_.Advance(milliseconds(1));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(e.TryAcquirePermit()) << i;
  EXPECT_EQ(e.State(), BreakerState::kHalfOpen);
  EXPECT_FALSE(e.TryAcquirePermit());
  e.RecordSuccess();
  EXPECT_TRUE(e.TryAcquirePermit());  // one permit given back per outcome
  EXPECT_FALSE(e.TryAcquirePermit());
  // With the success above these make five, the number that closes the breaker.
  for (int i = 0; i < 4; ++i) e.RecordSuccess();
  EXPECT_EQ(e.State(), BreakerState::kClosed);
  EXPECT_EQ(events_, (std::vector<std::string>{"open", "halfopen", "close"}));
  // Closed again with an empty window.
  for (int i = 0; i < 99; ++i) e.RecordFailure();
  EXPECT_EQ(e.State(), BreakerState::kClosed);
}

TEST_F(BreakerEngineTest, HalfOpenReopensAfterSixFailures) {
  BreakerEngine e = Make();
  for (int i = 0; i < 100; ++i) e.RecordFailure();
  clock_.Advance(seconds(5));
  ASSERT_TRUE(e.TryAcquirePermit());
  for (int i = 0; i < 4; ++i) e.RecordSuccess();
  // Four successes and five failures decide nothing: closing needs five successes, reopening more
  // than five failures.
  for (int i = 0; i < 5; ++i) e.RecordFailure();
  EXPECT_EQ(e.State(), BreakerState::kHalfOpen);
  e.RecordFailure();
  EXPECT_EQ(e.State(), BreakerState::kOpen);
  // The delay is counted afresh from the reopening.
  clock_.Advance(milliseconds(4999));
  EXPECT_FALSE(e.TryAcquirePermit());
  e.Close();
  EXPECT_EQ(e.State(), BreakerState::kClosed);
  e.Close();  // closing a closed engine runs no listener
  EXPECT_EQ(events_, (std::vector<std::string>{"open", "halfopen", "open", "close"}));
}

TEST(TokenBucketTest, RefillsContinuouslyUpToBurst) {
  core::FakeClock clock;
  TokenBucket b(0.1, 1, clock);
  EXPECT_TRUE(b.TryTake(1));
  EXPECT_FALSE(b.TryTake(1));
  // At 0.1 tokens a second a whole token takes 10 s; now there are 0.9999.
  clock.Advance(milliseconds(9999));
  EXPECT_FALSE(b.TryTake(1));
  clock.Advance(milliseconds(1));
  EXPECT_TRUE(b.TryTake(1));
  clock.Advance(seconds(100));
  EXPECT_DOUBLE_EQ(b.Tokens(), 1.0);  // capped at the burst
  EXPECT_FALSE(b.TryTake(2));
}

TEST(TokenBucketTest, ReserveGoesNegativeAndRefusesBeyondBurstOrDeadline) {
  core::FakeClock clock;
  TokenBucket b(10, 5, clock);
  EXPECT_FALSE(b.Reserve(6, std::nullopt).ok());
  auto w = b.Reserve(5, std::nullopt);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, core::Duration(0));
  // The balance is 0, so two tokens at 10 a second are due in 200 ms.
  w = b.Reserve(2, std::nullopt);
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(*w, milliseconds(200));
  EXPECT_NEAR(b.Tokens(), -2.0, 1e-9);
  // Would take 500 ms more; a budget of 100 ms refuses and takes nothing.
  auto refused = b.Reserve(3, milliseconds(100));
  EXPECT_FALSE(refused.ok());
  EXPECT_NEAR(b.Tokens(), -2.0, 1e-9);
  clock.Advance(milliseconds(200));
  EXPECT_NEAR(b.Tokens(), 0.0, 1e-9);
}

}  // namespace
}  // namespace vt::ratelimit
