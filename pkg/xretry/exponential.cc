#include "pkg/xretry/exponential.h"

#include <algorithm>
#include <cmath>

namespace vt::xretry {

namespace {

// A fresh seed for a back-off made without one: drawn from an engine of this thread's, seeded
// once from the system's random device (which is far slower to ask than an engine).
uint64_t FreshSeed() {
  thread_local std::mt19937_64 seeds{std::random_device{}()};
  return seeds();
}

}  // namespace

ExponentialBackOff::ExponentialBackOff(ExponentialSettings s, core::Clock& clock,
                                       std::optional<uint64_t> seed)
    : s_(s), clock_(clock), seed_(seed), start_(clock.Now()) {}

void ExponentialBackOff::Reset() {
  waits_ = 0;
  start_ = clock_.Now();
}

// The interval starts at initial_interval and is multiplied after each wait, never growing past
// max_interval. Growing, it is the first interval times the multiplier's power, capped; shrinking,
// only the first step can meet the cap (when the first interval is above it), and the powers
// follow from there.
double ExponentialBackOff::IntervalAfter(uint64_t waits) const {
  using Secs = std::chrono::duration<double>;
  const double initial = Secs(s_.initial_interval).count();
  // A zero first interval stays zero (its product with an overflowed power would not be).
  if (waits == 0 || initial <= 0) return initial;
  const double most = Secs(s_.max_interval).count();
  const double m = s_.multiplier;
  if (m >= 1) return std::min(initial * std::pow(m, static_cast<double>(waits)), most);
  return std::min(initial * m, most) * std::pow(m, static_cast<double>(waits - 1));
}

core::Duration ExponentialBackOff::WaitAfter(uint64_t waits) {
  using Secs = std::chrono::duration<double>;
  const double interval = IntervalAfter(waits);
  const double delta = std::clamp(s_.randomization_factor, 0.0, 1.0) * interval;
  double wait = interval;
  if (delta > 0) {
    if (!rng_) rng_ = std::make_unique<std::mt19937_64>(seed_ ? *seed_ : FreshSeed());
    wait = std::uniform_real_distribution<double>(interval - delta, interval + delta)(*rng_);
  }
  return std::chrono::duration_cast<core::Duration>(Secs(wait));
}

std::optional<core::Duration> ExponentialBackOff::NextBackOff() {
  const core::Duration next = WaitAfter(waits_);
  ++waits_;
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
