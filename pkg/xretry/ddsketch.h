#pragma once

#include <cstdint>
#include <deque>

#include "pkg/core/result.h"

namespace vt::xretry {

// A quantile sketch with a relative accuracy guarantee: every quantile it reports is within
// `relative_accuracy` of the true value. Positive values go to logarithmically spaced bins
// (unbounded, dense); zero and negative values are counted as zero. Weights are real numbers
// so that the whole sketch can be scaled down.
class DDSketch {
 public:
  // The accuracy must lie in (0, 1).
  static core::Result<DDSketch> Create(double relative_accuracy);

  void Add(double value) { AddWithWeight(value, 1.0); }
  void AddWithWeight(double value, double weight);
  // The value at quantile q in [0, 1]; the rank sought is q × (total weight − 1). Fails on an
  // empty sketch or a quantile outside [0, 1].
  core::Result<double> GetValueAtQuantile(double q) const;
  // Multiplies every weight by w in (0, 1], keeping the shape of the distribution.
  core::Error Reweight(double w);
  double Count() const { return count_; }
  bool IsEmpty() const { return count_ <= 0; }

 private:
  explicit DDSketch(double relative_accuracy);
  int Index(double value) const;
  double Value(int index) const;

  double gamma_;
  double log_gamma_;
  double zero_count_ = 0;
  double count_ = 0;
  std::deque<double> bins_;  // bins_[i] holds index offset_ + i
  int offset_ = 0;
};

}  // namespace vt::xretry
