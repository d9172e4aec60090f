#include "pkg/xretry/exponential.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <vector>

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

// The wait after n waits is the wait NextBackOff gives after n of its own, for intervals that
// grow, shrink, start above the maximum, and reach the maximum only after many waits; asking for it
// changes nothing of NextBackOff's sequence.
TEST(ExponentialBackOffTest, TheWaitAfterNWaitsIsTheNthOfTheSequence) {
  using std::chrono::duration_cast;
  const auto secs = [](double n) {
    return duration_cast<core::Duration>(std::chrono::duration<double>(n));
  };
  struct Case {
    const char* name;
    core::Duration initial, max;
    double multiplier;
    std::vector<double> waits;  // seconds, from the first
  };
  const Case cases[] = {
      {"growing to the cap", milliseconds(100), milliseconds(350), 2, {0.1, 0.2, 0.35, 0.35}},
      {"shrinking", seconds(1), seconds(10), 0.5, {1, 0.5, 0.25, 0.125}},
      {"shrinking from above the cap", seconds(4), seconds(1), 0.5, {4, 1, 0.5, 0.25}},
      {"growing from above the cap", seconds(4), seconds(1), 1.5, {4, 1, 1, 1}},
      {"slowly growing",
       milliseconds(1),
       seconds(1),
       1.1,
       {0.001, 0.0011, 0.00121, 0.001331, 0.0014641}},
  };
  for (const Case& c : cases) {
    core::FakeClock clock;
    ExponentialSettings s;
    s.initial_interval = c.initial;
    s.max_interval = c.max;
    s.multiplier = c.multiplier;
    s.randomization_factor = 0;
    ExponentialBackOff b(s, clock);
    // A nanosecond either way: the powers and the products round differently.
    for (size_t i = 0; i < c.waits.size(); ++i) {
      EXPECT_NEAR(b.WaitAfter(i).count(), secs(c.waits[i]).count(), 1) << c.name << " " << i;
    }
    for (size_t i = 0; i < c.waits.size(); ++i) {
      std::optional<core::Duration> next = b.NextBackOff();
      ASSERT_TRUE(next.has_value()) << c.name;
      EXPECT_NEAR(next->count(), secs(c.waits[i]).count(), 1) << c.name << " " << i;
      (void)b.WaitAfter(c.waits.size() - 1 - i);
    }
  }

  // 1 ms growing by 10 % passes 1 s after 73 waits and stays there, however many came before.
  core::FakeClock clock;
  ExponentialSettings s;
  s.initial_interval = milliseconds(1);
  s.multiplier = 1.1;
  s.max_interval = seconds(1);
  s.randomization_factor = 0;
  ExponentialBackOff b(s, clock);
  EXPECT_LT(b.WaitAfter(72), seconds(1));
  EXPECT_EQ(b.WaitAfter(73), seconds(1));
  EXPECT_EQ(b.WaitAfter(uint64_t{1} << 40), seconds(1));

  // No interval at all stays none after any number of waits.
  s.initial_interval = core::Duration::zero();
  s.multiplier = 2;
  ExponentialBackOff none(s, clock);
  EXPECT_EQ(none.WaitAfter(5000), core::Duration::zero());
}

TEST(ExponentialBackOffTest, TheWaitAfterNWaitsIsDrawnWithinTheJitterEachTime) {
  core::FakeClock clock;
  ExponentialSettings s;
  s.initial_interval = seconds(1);
  s.max_interval = seconds(5);
  ExponentialBackOff b(s, clock, 7);
  const double centres[] = {1, 1.5, 2.25, 3.375, 5, 5};
  for (size_t n = 0; n < std::size(centres); ++n) {
    const double first = std::chrono::duration<double>(b.WaitAfter(n)).count();
    const double again = std::chrono::duration<double>(b.WaitAfter(n)).count();
    for (double got : {first, again}) {
      EXPECT_GE(got, centres[n] * 0.5 - 1e-9) << n;
      EXPECT_LE(got, centres[n] * 1.5 + 1e-9) << n;
    }
    EXPECT_NE(first, again) << n;
  }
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
  // The wait after a count knows no start, so no limit on the time since it.
  EXPECT_EQ(b.WaitAfter(1), seconds(1));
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
