#pragma once

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "pkg/core/result.h"

namespace vt::movingaverage {

// The mean and the maximum of the last `size` values, kept in a fixed ring. Not synchronised:
// its user serialises access.
class MovingAverage {
 public:
  // size below 1 is treated as 1.
  explicit MovingAverage(int64_t size);

  void Add(double v);
  void Add(std::initializer_list<double> values);
  // 0 when no value is held.
  double Avg() const;
  // The largest held value; "empty moving average" when none is held.
  core::Result<double> Max() const;
  void Reset();

 private:
  // Number of slots that hold real values.
  int64_t held() const { return filled_ ? size_ : curr_pos_; }

  int64_t size_;
  std::vector<double> values_;
  int64_t curr_pos_ = 0;
  bool filled_ = false;
};

inline MovingAverage NewMovingAverage(int64_t size) { return MovingAverage(size); }

}  // namespace vt::movingaverage
