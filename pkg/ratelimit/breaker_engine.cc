/*
 * Runs a breaker that counts outcomes in a rolling window while closed, refuses permits for a
 * delay while open, and judges a short ring of trial outcomes while half-open. TryAcquirePermit
 * comes before a call and Record after it; either can change the state. Each change goes through
 * TransitionLocked, which prepares the data of the state being entered and then runs its callback.
 * The public operations hold mu_ throughout, and the helpers they call rely on that.
 */
#include "pkg/ratelimit/breaker_engine.h"

#include <cmath>

namespace vt::ratelimit {

BreakerEngine::BreakerEngine(BreakerConfig config)
    : cfg_(std::move(config)),
      clock_(cfg_.clock != nullptr ? *cfg_.clock : core::SystemClock()),
      bucket_len_(cfg_.thresholding_period / kBuckets) {
  // A period shorter than ten clock ticks gives zero here, and CatchUp would then divide by zero.
  if (bucket_len_ <= core::Duration(0)) bucket_len_ = core::Duration(1);
  ring_.assign(static_cast<size_t>(std::max(1, cfg_.success_thresholding_capacity)), 0);
  ResetWindow(clock_.Now());
}

void BreakerEngine::ResetWindow(core::TimePoint now) {
  for (auto& b : buckets_) b = Bucket{now, 0, 0};
  cur_ = 0;
  successes_ = failures_ = 0;
}

void BreakerEngine::CatchUp(core::TimePoint now) {
  if (now - buckets_[cur_].start < bucket_len_) return;
  // With 500 ms buckets a gap of 60 s is 120 steps, more than a full turn of the ring, so nothing
  // old can remain.
  if ((now - buckets_[cur_].start) / bucket_len_ > kBuckets) {
    ResetWindow(now);
    return;
  }
  while (now - buckets_[cur_].start >= bucket_len_) {
    int next = (cur_ + 1) % kBuckets;
    // Taking the oldest bucket out before reusing it keeps both totals equal to the sums over the
    // ring.
    successes_ -= buckets_[next].successes;
    failures_ -= buckets_[next].failures;
    buckets_[next] = Bucket{buckets_[cur_].start + bucket_len_, 0, 0};
    cur_ = next;
  }
}

bool BreakerEngine::TryAcquirePermit() {
  std::lock_guard lock(mu_);
  switch (state_) {
    case BreakerState::kClosed:
      return true;
    case BreakerState::kOpen:
      if (clock_.Now() - opened_at_ < cfg_.delay) return false;
      // The request that finds the delay over goes on to take the first trial permit itself.
      TransitionLocked(BreakerState::kHalfOpen);
      [[fallthrough]];
    case BreakerState::kHalfOpen:
      if (permits_ <= 0) return false;
      --permits_;
      return true;
  }
  return false;
}

void BreakerEngine::Record(bool success) {
  std::lock_guard lock(mu_);
  switch (state_) {
    case BreakerState::kClosed: {
      CatchUp(clock_.Now());
      (success ? buckets_[cur_].successes : buckets_[cur_].failures)++;
      (success ? successes_ : failures_)++;
      int64_t executions = successes_ + failures_;
      if (executions >= cfg_.min_executions) {
        // Rounded to a whole percent: 84 failures in 284 outcomes are 29.58 %, which counts as 30.
        long pct =
            std::lround(static_cast<double>(failures_) * 100.0 / static_cast<double>(executions));
        if (pct >= cfg_.failure_rate_threshold) TransitionLocked(BreakerState::kOpen);
      }
      return;
    }
    case BreakerState::kOpen:
      return;
    case BreakerState::kHalfOpen: {
      ring_[ring_next_] = success ? 1 : 0;
      ring_next_ = (ring_next_ + 1) % ring_.size();
      ring_len_ = std::min(ring_len_ + 1, ring_.size());
      int successes = 0;
      for (size_t i = 0; i < ring_len_; ++i) successes += ring_[i];
      int failures = static_cast<int>(ring_len_) - successes;
      if (successes >= cfg_.success_threshold) {
        TransitionLocked(BreakerState::kClosed);
      } else if (failures > cfg_.success_thresholding_capacity - cfg_.success_threshold) {
        // With 5 successes needed in 10, the sixth failure leaves room for only four.
        TransitionLocked(BreakerState::kOpen);
      }
      // Also runs after a transition; the next entry into half-open overwrites the value.
      permits_ = std::min(permits_ + 1, static_cast<int>(ring_.size()));
      return;
    }
  }
}

void BreakerEngine::Close() {
  std::lock_guard lock(mu_);
  TransitionLocked(BreakerState::kClosed);
}

void BreakerEngine::TransitionLocked(BreakerState to) {
  if (state_ == to) return;
  state_ = to;
  core::TimePoint now = clock_.Now();
  switch (to) {
    case BreakerState::kClosed:
      ResetWindow(now);
      if (cfg_.on_close) cfg_.on_close();
      break;
    case BreakerState::kOpen:
      opened_at_ = now;
      if (cfg_.on_open) cfg_.on_open();
      break;
    case BreakerState::kHalfOpen:
      permits_ = static_cast<int>(ring_.size());
      ring_next_ = ring_len_ = 0;
      if (cfg_.on_half_open) cfg_.on_half_open();
      break;
  }
}

BreakerState BreakerEngine::State() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace vt::ratelimit
