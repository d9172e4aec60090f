#pragma once

// Back-offs that hand out the wait before each retry: an exponential one with jitter, and a
// wrapper that stops after a number of waits.

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "pkg/core/clock.h"

namespace vt::xretry {

// Hands out waits; none means stop retrying. Not safe for concurrent use: each retrying loop
// owns its own.
class BackOff {
 public:
  virtual ~BackOff() = default;
  virtual std::optional<core::Duration> NextBackOff() = 0;
  // Starts over from the first wait.
  virtual void Reset() = 0;
};

struct ExponentialSettings {
  core::Duration initial_interval = std::chrono::milliseconds(500);
  // Each wait is drawn uniformly from the current interval ± this fraction of it.
  double randomization_factor = 0.5;
  // The interval grows by this factor after each wait, up to max_interval.
  double multiplier = 1.5;
  core::Duration max_interval = std::chrono::seconds(60);
  // Stop once the time since the start (or the last Reset) plus the next wait would pass this;
  // zero never stops.
  core::Duration max_elapsed_time = std::chrono::minutes(15);
};

class ExponentialBackOff final : public BackOff {
 public:
  // Times elapse on `clock`, which must outlive the back-off.
  explicit ExponentialBackOff(ExponentialSettings s = {}, core::Clock& clock = core::SystemClock(),
                              std::optional<uint64_t> seed = std::nullopt);

  std::optional<core::Duration> NextBackOff() override;
  void Reset() override;

  // The wait after `waits` earlier ones, drawn as NextBackOff draws its wait at that point (the
  // elapsed-time limit aside). Only the random draw is consumed: the waits and the start stay as
  // they are, so one back-off serves many retrying items that each keep no more than a count.
  core::Duration WaitAfter(uint64_t waits);

  const ExponentialSettings& settings() const { return s_; }

 private:
  // The interval a wait is drawn around after `waits` earlier ones, in seconds.
  double IntervalAfter(uint64_t waits) const;

  ExponentialSettings s_;
  core::Clock& clock_;
  std::optional<uint64_t> seed_;
  // Made at the first draw: most back-offs end without a wait, and an engine is 2.5 KiB to seed.
  std::unique_ptr<std::mt19937_64> rng_;
  uint64_t waits_ = 0;  // since the start or the last Reset
  core::TimePoint start_;
};

// Stops after `max_waits` waits of the wrapped back-off; a reset clears the count. A limit of 0
// stops at once.
class LimitedBackOff final : public BackOff {
 public:
  LimitedBackOff(std::unique_ptr<BackOff> inner, uint64_t max_waits);

  std::optional<core::Duration> NextBackOff() override;
  void Reset() override;

 private:
  std::unique_ptr<BackOff> inner_;
  uint64_t max_waits_;
  uint64_t waits_ = 0;
};

}  // namespace vt::xretry
