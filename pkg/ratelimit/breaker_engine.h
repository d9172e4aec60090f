#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>

#include "pkg/core/clock.h"

namespace vt::ratelimit {

enum class BreakerState : int { kClosed = 0, kOpen = 1, kHalfOpen = 2 };

struct BreakerConfig {
  // Opens when, within the thresholding period, at least `min_executions` outcomes hold
  // `failure_rate_threshold` percent failures or more.
  int failure_rate_threshold = 100;
  int min_executions = 1;
  core::Duration thresholding_period = std::chrono::seconds(1);
  // Time spent open before a permit request turns the breaker half-open.
  core::Duration delay = std::chrono::minutes(1);
  // Half-open: closes with `success_threshold` successes among the last
  // `success_thresholding_capacity` outcomes, which is also the number of trial permits.
  int success_threshold = 1;
  int success_thresholding_capacity = 1;
  // Run on the thread of the call that caused the transition, with the engine's lock held:
  // they must not call back into the engine.
  std::function<void()> on_open, on_close, on_half_open;
  core::Clock* clock = nullptr;  // the system clock when unset
};

// The state machine of a circuit breaker. One lock serialises every operation.
class BreakerEngine {
 public:
  explicit BreakerEngine(BreakerConfig config);

  bool TryAcquirePermit();
  void RecordSuccess() { Record(true); }
  void RecordFailure() { Record(false); }
  // Moves to closed with an empty window unless closed already.
  void Close();
  BreakerState State() const;

  static constexpr int kBuckets = 10;

 private:
  struct Bucket {
    core::TimePoint start;
    int64_t successes = 0;
    int64_t failures = 0;
  };
  void Record(bool success);
  void CatchUp(core::TimePoint now);
  void ResetWindow(core::TimePoint now);
  void TransitionLocked(BreakerState to);

  BreakerConfig cfg_;
  core::Clock& clock_;
  core::Duration bucket_len_;
  mutable std::mutex mu_;
  BreakerState state_ = BreakerState::kClosed;
  // Closed: the rolling window.
  std::array<Bucket, kBuckets> buckets_{};
  int cur_ = 0;
  int64_t successes_ = 0, failures_ = 0;
  // Open.
  core::TimePoint opened_at_{};
  // Half-open: trial permits and a ring of the last outcomes.
  int permits_ = 0;
  std::vector<int8_t> ring_;  // 1 success, 0 failure
  size_t ring_next_ = 0;
  size_t ring_len_ = 0;
};

}  // namespace vt::ratelimit
