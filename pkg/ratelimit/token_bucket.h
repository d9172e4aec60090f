#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace vt::ratelimit {

// A token bucket that gains `rate` tokens per second, continuously and in fractions, up to
// `burst` tokens, starting full. Thread-safe, one lock inside.
class TokenBucket {
 public:
  TokenBucket(double rate, int64_t burst, const core::Clock& clock);

  // Tokens available now; below zero while reserved tokens are still being earned back.
  double Tokens();
  int64_t Burst() const { return burst_; }
  // Takes n tokens when they are available now; otherwise takes nothing.
  bool TryTake(int64_t n);
  // Takes n tokens at once, letting the bucket go below zero, and returns how long until it
  // has earned them back. Takes nothing and fails when n exceeds the burst, or when that wait
  // would be longer than `max_wait`.
  core::Result<core::Duration> Reserve(int64_t n, std::optional<core::Duration> max_wait);
  // Gives back n tokens of a reservation whose wait was abandoned, up to the burst.
  void Return(int64_t n);
  // How long the bucket takes to earn `tokens` at its rate, at most a quarter of what a
  // duration holds (about 73 years) so that adding it to a time cannot wrap; zero for none.
  core::Duration TimeToEarn(double tokens) const;

 private:
  // Brings tokens_ up to now. Called with mu_ held.
  void Advance(core::TimePoint now);

  const double rate_;
  const int64_t burst_;
  const core::Clock& clock_;
  std::mutex mu_;
  double tokens_;
  core::TimePoint last_;
};

}  // namespace vt::ratelimit
