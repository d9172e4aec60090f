#pragma once

// A timer that records durations into a fixed-size sample and gives snapshots.
//
// The sample is a forward-decaying priority reservoir: every recorded value gets the priority
// w / u, where w = exp(alpha * seconds since the reservoir's start) and u is uniform in (0, 1],
// and the reservoir keeps the `size` values of highest priority. So recent values dominate (with
// the default alpha of 0.015, a value's weight halves about every 46 seconds) while the memory
// stays fixed whatever the rate of updates. Priorities are rescaled every hour so that they stay
// finite. Ages are read from the clock's coarse time (Clock::CoarseNow), once per update.
//
// A Timer is not synchronised: its owner serialises updates and snapshots.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "pkg/core/clock.h"

namespace morva::component::metrics {

inline constexpr size_t kTimerSampleSize = 1028;
inline constexpr double kTimerAlpha = 0.015;

// What a timer held when the snapshot was taken; a copy, unaffected by later updates.
class TimerSnapshot {
 public:
  TimerSnapshot() = default;
  TimerSnapshot(int64_t count, std::vector<int64_t> sample);

  // Every duration recorded, including those the sample no longer holds.
  int64_t Count() const { return count_; }
  // Over the sample; 0 when it is empty.
  int64_t Min() const;
  int64_t Max() const;
  int64_t Sum() const;
  double Mean() const;
  double StdDev() const;
  // The q-quantile (0 <= q <= 1) of the sample: position q * (n + 1) of the sorted values,
  // interpolated linearly and clamped to the ends; 0 when the sample is empty.
  double Percentile(double q) const;
  std::vector<double> Percentiles(const std::vector<double>& qs) const;
  // The sample, sorted.
  const std::vector<int64_t>& Values() const { return sorted_; }

 private:
  int64_t count_ = 0;
  std::vector<int64_t> sorted_;
};

class Timer {
 public:
  explicit Timer(vt::core::Clock* clock = &vt::core::SystemClock(), size_t size = kTimerSampleSize,
                 double alpha = kTimerAlpha);

  // Records a duration in nanoseconds; ignored once the timer is stopped.
  void Update(int64_t ns);
  TimerSnapshot Snapshot() const;
  // The count, and the sample's values appended to *out in no order: what Snapshot sorts, for an
  // owner that sorts them once it has let its lock go.
  int64_t Count() const { return count_; }
  void AppendSample(std::vector<int64_t>* out) const;
  void Stop() { stopped_ = true; }
  bool Stopped() const { return stopped_; }

 private:
  struct Entry {
    double priority;
    int64_t value;
  };
  // Uniform in (0, 1].
  double Uniform();
  void Rescale(vt::core::TimePoint now);
  void NewBound(vt::core::TimePoint now);

  vt::core::Clock* clock_;
  size_t size_;
  double alpha_;
  uint64_t rng_;
  vt::core::TimePoint start_;
  vt::core::TimePoint next_rescale_;
  std::vector<Entry> heap_;  // min-heap by priority
  // The weight at bound_until_, which no value recorded before it exceeds.
  vt::core::TimePoint bound_until_ = vt::core::TimePoint::min();
  double bound_weight_ = 0;
  int64_t count_ = 0;
  bool stopped_ = false;
};

}  // namespace morva::component::metrics
