#include "pkg/xretry/ddsketch.h"

#include <cmath>

#include "pkg/core/sprintf.h"

namespace vt::xretry {
namespace {

// Values below this are counted as zero: their bin index would not fit an int.
constexpr double kMinIndexable = 1e-300;

}  // namespace

core::Result<DDSketch> DDSketch::Create(double relative_accuracy) {
  if (!(relative_accuracy > 0 && relative_accuracy < 1)) {
    return core::Error(
        core::Sprintf("relative accuracy must be between 0 and 1, got %v", relative_accuracy));
  }
  return DDSketch(relative_accuracy);
}

DDSketch::DDSketch(double relative_accuracy)
    : gamma_((1 + relative_accuracy) / (1 - relative_accuracy)), log_gamma_(std::log(gamma_)) {}

int DDSketch::Index(double value) const {
  return static_cast<int>(std::ceil(std::log(value) / log_gamma_));
}

// The point of the bin (gamma^(i-1), gamma^i] whose relative distance to both ends is equal.
double DDSketch::Value(int index) const { return 2 * std::pow(gamma_, index) / (gamma_ + 1); }

void DDSketch::AddWithWeight(double value, double weight) {
  if (weight <= 0 || std::isnan(value)) return;
  count_ += weight;
  if (value < kMinIndexable) {
    zero_count_ += weight;
    return;
  }
  int i = Index(value);
  if (bins_.empty()) {
    offset_ = i;
    bins_.push_back(0);
  }
  while (i < offset_) {
    bins_.push_front(0);
    --offset_;
  }
  while (i >= offset_ + static_cast<int>(bins_.size())) bins_.push_back(0);
  bins_[static_cast<size_t>(i - offset_)] += weight;
}

core::Result<double> DDSketch::GetValueAtQuantile(double q) const {
  if (q < 0 || q > 1) return core::Error("quantile must be between 0 and 1");
  if (IsEmpty()) return core::Error("no such element exists");
  double rank = q * (count_ - 1);
  if (rank < zero_count_) return 0.0;
  double cumulative = zero_count_;
  for (size_t i = 0; i < bins_.size(); ++i) {
    cumulative += bins_[i];
    if (cumulative > rank) return Value(offset_ + static_cast<int>(i));
  }
  // Rounding of scaled weights can leave the last bin a hair short of the rank.
  for (size_t i = bins_.size(); i-- > 0;) {
    if (bins_[i] > 0) return Value(offset_ + static_cast<int>(i));
  }
  return 0.0;
}

core::Error DDSketch::Reweight(double w) {
  if (!(w > 0 && w <= 1)) return core::Error(core::Sprintf("can't reweight by %v", w));
  for (double& b : bins_) b *= w;
  zero_count_ *= w;
  count_ *= w;
  return core::Error();
}

}  // namespace vt::xretry
