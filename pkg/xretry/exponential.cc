#include "pkg/xretry/exponential.h"

#include <algorithm>
#include <cmath>

namespace vt::xretry {

ExponentialBackOff::ExponentialBackOff(ExponentialSettings s, core::Clock& clock,
                                       std::optional<uint64_t> seed)
    : s_(s),
      clock_(clock),
      rng_(seed ? *seed : std::random_device{}()),
      current_(s.initial_interval),
      start_(clock.Now()) {}

void ExponentialBackOff::Reset() {
  current_ = s_.initial_interval;
  start_ = clock_.Now();
}

std::optional<core::Duration> ExponentialBackOff::NextBackOff() {
  using std::chrono::duration_cast;
  using Secs = std::chrono::duration<double>;
  const double interval = Secs(current_).count();
  const double delta = std::clamp(s_.randomization_factor, 0.0, 1.0) * interval;
  double wait = interval;
  if (delta > 0)
    wait = std::uniform_real_distribution<double>(interval - delta, interval + delta)(rng_);
  const core::Duration next = duration_cast<core::Duration>(Secs(wait));

  // Grow the interval for the next call, never past the maximum.
  const double grown = interval * s_.multiplier;
  current_ = grown >= Secs(s_.max_interval).count() ? s_.max_interval
                                                    : duration_cast<core::Duration>(Secs(grown));

  if (s_.max_elapsed_time > core::Duration::zero() &&
      (clock_.Now() - start_) + next > s_.max_elapsed_time) {
    return std::nullopt;
  }
  return next;
}

LimitedBackOff::LimitedBackOff(std::unique_ptr<BackOff> inner, uint64_t max_waits)
    : inner_(std::move(inner)), max_waits_(max_waits) {}

std::optional<core::Duration> LimitedBackOff::NextBackOff() {
  if (waits_ >= max_waits_) return std::nullopt;
  ++waits_;
  return inner_->NextBackOff();
}

void LimitedBackOff::Reset() {
  waits_ = 0;
  inner_->Reset();
}

}  // namespace vt::xretry
