#include "pkg/xretry/exponential.h"

#include <chrono>

#include "gtest/gtest.h"

namespace vt::xretry {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ExponentialBackOffTest, WaitsGrowByTheMultiplierWithinTheJitterUpToTheMaximum) {
  core::FakeClock clock;
  ExponentialSettings s;
  s.initial_interval = seconds(1);
  s.max_interval = seconds(5);
  s.max_elapsed_time = core::Duration::zero();
  ExponentialBackOff b(s, clock, 42);
  // 1, 1.5, 2.25, 3.375, then 5 for good; each drawn within ±50 %.
  const double centres[] = {1, 1.5, 2.25, 3.375, 5, 5, 5};
  for (double c : centres) {
    auto w = b.NextBackOff();
    ASSERT_TRUE(w.has_value());
    double got = std::chrono::duration<double>(*w).count();
    EXPECT_GE(got, c * 0.5 - 1e-9) << c;
    EXPECT_LE(got, c * 1.5 + 1e-9) << c;
  }
  b.Reset();
  double first = std::chrono::duration<double>(*b.NextBackOff()).count();
  EXPECT_GE(first, 0.5);
  EXPECT_LE(first, 1.5);
}

TEST(ExponentialBackOffTest, WithoutJitterTheWaitsAreExact) {
  core::FakeClock clock;
  ExponentialSettings s;
  s.initial_interval = milliseconds(100);
  s.randomization_factor = 0;
  s.multiplier = 2;
  s.max_interval = milliseconds(350);
  ExponentialBackOff b(s, clock);
  EXPECT_EQ(*b.NextBackOff(), milliseconds(100));
  EXPECT_EQ(*b.NextBackOff(), milliseconds(200));
  EXPECT_EQ(*b.NextBackOff(), milliseconds(350));
  EXPECT_EQ(*b.NextBackOff(), milliseconds(350));
}

TEST(ExponentialBackOffTest, StopsWhenTheElapsedTimePlusTheNextWaitPassesTheLimitUntilReset) {
  core::FakeClock clock;
  ExponentialSettings s;
  s.initial_interval = seconds(1);
  s.randomization_factor = 0;
  s.multiplier = 1;
  s.max_elapsed_time = seconds(10);
  ExponentialBackOff b(s, clock);
  clock.Advance(seconds(9));
  EXPECT_EQ(*b.NextBackOff(), seconds(1));  // 9 + 1 is not past 10
  clock.Advance(milliseconds(1));
  EXPECT_FALSE(b.NextBackOff().has_value());
  b.Reset();
  EXPECT_EQ(*b.NextBackOff(), seconds(1));
}

TEST(LimitedBackOffTest, StopsAfterItsWaitsAndAResetClearsTheCount) {
  core::FakeClock clock;
  ExponentialSettings s;
  s.randomization_factor = 0;
  for (uint64_t limit : {0, 1, 3}) {
    LimitedBackOff b(std::make_unique<ExponentialBackOff>(s, clock), limit);
    for (uint64_t i = 0; i < limit; ++i) EXPECT_TRUE(b.NextBackOff().has_value()) << limit;
    EXPECT_FALSE(b.NextBackOff().has_value()) << limit;
    b.Reset();
    EXPECT_EQ(b.NextBackOff().has_value(), limit > 0) << limit;
  }
}

}  // namespace
}  // namespace vt::xretry
