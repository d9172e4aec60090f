/*
 * Checks mean and maximum before and after the ring wraps, after Reset, and for negative and
 * infinite input.
 */
#include "pkg/movingaverage/moving_average.h"

#include <gtest/gtest.h>

#include <limits>

namespace vt::movingaverage {
namespace {

TEST(MovingAverageTest, PartlyFilledAndWrapped) {
  MovingAverage m(3);
  m.Add({1, 2});
  // (1 + 2) / 2: the unwritten third slot must not count.
  EXPECT_DOUBLE_EQ(m.Avg(), 1.5);
  EXPECT_DOUBLE_EQ(*m.Max(), 2);
  m.Add({3, 4});  // ring now holds 4, 2, 3
  EXPECT_DOUBLE_EQ(m.Avg(), 3);
  EXPECT_DOUBLE_EQ(*m.Max(), 4);
}

TEST(MovingAverageTest, EmptyAndReset) {
  MovingAverage m(2);
  EXPECT_EQ(m.Avg(), 0);
  EXPECT_EQ(m.Max().error().message(), "empty moving average");
  // Three values wrap a ring of two, so Reset must also undo the filled state.
  m.Add({5, 6, 7});
  m.Reset();
  EXPECT_EQ(m.Avg(), 0);
  EXPECT_FALSE(m.Max().ok());
  m.Add(1);
  EXPECT_DOUBLE_EQ(m.Avg(), 1);  // the old slots no longer count
}

TEST(MovingAverageTest, NegativeValuesAndInfinity) {
  MovingAverage m(3);
  m.Add({-5, -2, -9});
  // A search starting from 0 would report 0 here.
  EXPECT_DOUBLE_EQ(*m.Max(), -2);
  MovingAverage inf(1);
  inf.Add(-std::numeric_limits<double>::infinity());
  EXPECT_EQ(*inf.Max(), std::numeric_limits<double>::lowest());
}

}  // namespace
}  // namespace vt::movingaverage
