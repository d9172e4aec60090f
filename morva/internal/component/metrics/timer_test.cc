#include "morva/internal/component/metrics/timer.h"

#include <gtest/gtest.h>

#include <cmath>

namespace morva::component::metrics {
namespace {

TEST(TimerTest, PercentilesInterpolateAndClamp) {
  TimerSnapshot s(4, {40, 10, 30, 20});
  struct Case {
    double q, want;
  };
  for (const Case& c : {Case{0.5, 25}, Case{0.1, 10}, Case{0, 10}, Case{0.99, 40}, Case{1, 40},
                        Case{0.75, 37.5}, Case{0.3, 15}}) {
    EXPECT_DOUBLE_EQ(s.Percentile(c.q), c.want) << c.q;
  }
  EXPECT_EQ(s.Percentiles({0.5, 0.9}), (std::vector<double>{25, 40}));
  EXPECT_EQ(s.Min(), 10);
  EXPECT_EQ(s.Max(), 40);
  EXPECT_EQ(s.Sum(), 100);
  EXPECT_DOUBLE_EQ(s.Mean(), 25);
  EXPECT_DOUBLE_EQ(s.StdDev(), std::sqrt(125.0));
  EXPECT_EQ(TimerSnapshot(1, {7}).Percentile(0.5), 7);
}

TEST(TimerTest, SampleSizeIsFixed) {
  vt::core::FakeClock clock;
  Timer t(&clock);
  for (int i = 0; i < 100000; ++i) t.Update(i);
  TimerSnapshot s = t.Snapshot();
  EXPECT_EQ(s.Count(), 100000);
  EXPECT_EQ(s.Values().size(), kTimerSampleSize);
}

// Values recorded at one instant weigh the same, so the sample is a uniform draw from all of
// them: not the first ones kept, nor the last.
TEST(TimerTest, AtOneInstantTheSampleIsDrawnFromEveryValue) {
  vt::core::FakeClock clock;
  Timer t(&clock);
  for (int i = 0; i < 100000; ++i) t.Update(i);
  TimerSnapshot s = t.Snapshot();
  // The sample's median lies within 5 standard errors (1.6 % of the range each) of the middle.
  EXPECT_NEAR(s.Percentile(0.5), 50000, 8000);
  EXPECT_LT(s.Min(), 5000);
  EXPECT_GT(s.Max(), 95000);
}

TEST(TimerTest, RecentValuesDominate) {
  vt::core::FakeClock clock;
  Timer t(&clock);
  for (int i = 0; i < 10000; ++i) t.Update(1);
  clock.Advance(std::chrono::minutes(10));
  for (int i = 0; i < 2000; ++i) t.Update(1000);
  EXPECT_EQ(t.Snapshot().Percentile(0.5), 1000);
  EXPECT_EQ(t.Snapshot().Percentile(0.1), 1000);

  // Hours later priorities have been rescaled and new values still take over.
  clock.Advance(std::chrono::hours(5));
  for (int i = 0; i < 2000; ++i) t.Update(5);
  TimerSnapshot s = t.Snapshot();
  EXPECT_EQ(s.Percentile(0.5), 5);
  EXPECT_TRUE(std::isfinite(s.Mean()));
}

TEST(TimerTest, StoppedTimerIgnoresUpdates) {
  Timer t;
  t.Update(1);
  t.Stop();
  t.Update(2);
  EXPECT_EQ(t.Snapshot().Count(), 1);
  EXPECT_EQ(t.Snapshot().Max(), 1);
}

}  // namespace
}  // namespace morva::component::metrics
