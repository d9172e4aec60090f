/*
 * Keeps values in a ring and scans the held slots whenever a mean or maximum is asked for; until
 * the first wrap, the write position doubles as the count of values.
 */
#include "pkg/movingaverage/moving_average.h"

#include <algorithm>
#include <limits>

namespace vt::movingaverage {

// values_ is sized from the clamped size_, which therefore has to stay declared before it.
MovingAverage::MovingAverage(int64_t size)
    : size_(std::max<int64_t>(size, 1)), values_(static_cast<size_t>(size_), 0.0) {}

void MovingAverage::Add(double v) {
  values_[static_cast<size_t>(curr_pos_)] = v;
  // With size 3 the position runs 1, 2, 0: returning to 0 means every slot has been written.
  curr_pos_ = (curr_pos_ + 1) % size_;
  if (!filled_ && curr_pos_ == 0) filled_ = true;
}

void MovingAverage::Add(std::initializer_list<double> values) {
  for (double v : values) Add(v);
}

double MovingAverage::Avg() const {
  const int64_t n = held();
  if (n == 0) return 0;
  double sum = 0;
  // Slots fill from 0 upwards, so the first n are the held ones.
  for (int64_t i = 0; i < n; i++) sum += values_[static_cast<size_t>(i)];
  return sum / static_cast<double>(n);
}

core::Result<double> MovingAverage::Max() const {
  const int64_t n = held();
  if (n == 0) return core::Error("empty moving average");
  // Starting from the most negative finite value means -Inf and NaN are never reported.
  double max = std::numeric_limits<double>::lowest();
  for (int64_t i = 0; i < n; i++) {
    if (values_[static_cast<size_t>(i)] > max) max = values_[static_cast<size_t>(i)];
  }
  return max;
}

void MovingAverage::Reset() {
  std::fill(values_.begin(), values_.end(), 0.0);
  curr_pos_ = 0;
  filled_ = false;
}

}  // namespace vt::movingaverage
