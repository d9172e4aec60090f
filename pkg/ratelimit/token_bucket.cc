/*
 * Keeps a token balance that is brought up to date when someone calls, not by a timer. Methods
 * that use the balance take mu_, let Advance credit the time since last_, and then read or change
 * it. A reservation may push the balance below zero, and that debt lengthens the wait of later
 * callers.
 */
#include "pkg/ratelimit/token_bucket.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "pkg/core/sprintf.h"

namespace vt::ratelimit {

TokenBucket::TokenBucket(double rate, int64_t burst, const core::Clock& clock)
    : rate_(rate),
      burst_(burst),
      clock_(clock),
      tokens_(static_cast<double>(burst)),
      last_(clock.Now()) {}

void TokenBucket::Advance(core::TimePoint now) {
  // A clock that stands still or steps back earns nothing, and last_ stays put so that no interval
  // is credited twice.
  if (now <= last_) return;
  double elapsed = std::chrono::duration<double>(now - last_).count();
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + elapsed * rate_);
  last_ = now;
}

double TokenBucket::Tokens() {
  std::lock_guard lock(mu_);
  Advance(clock_.Now());
  return tokens_;
}

bool TokenBucket::TryTake(int64_t n) {
  std::lock_guard lock(mu_);
  if (n > burst_) return false;
  Advance(clock_.Now());
  if (tokens_ < static_cast<double>(n)) return false;
  tokens_ -= static_cast<double>(n);
  return true;
}

core::Result<core::Duration> TokenBucket::Reserve(int64_t n,
                                                  std::optional<core::Duration> max_wait) {
  std::lock_guard lock(mu_);
  if (n > burst_) {
    return core::Error(core::Sprintf("rate: Wait(n=%d) exceeds limiter's burst %d", n, burst_));
  }
  Advance(clock_.Now());
  // With rate 10, 2 tokens left and n = 4, missing is 2, the wait is 0.2 s and the balance drops
  // to -2.
  double missing = static_cast<double>(n) - tokens_;
  core::Duration wait{0};
  if (missing > 0) {
    if (rate_ <= 0) {
      return core::Error(core::Sprintf("rate: Wait(n=%d) can never be satisfied at rate 0", n));
    }
    wait = TimeToEarn(missing);
  }
  // Compared before the tokens are taken, so a refusal leaves the balance alone.
  if (max_wait && wait > *max_wait) {
    return core::Error(core::Sprintf("rate: Wait(n=%d) would exceed context deadline", n));
  }
  tokens_ -= static_cast<double>(n);
  return wait;
}

core::Duration TokenBucket::TimeToEarn(double tokens) const {
  if (tokens <= 0 || rate_ <= 0) return core::Duration{0};
  const double ns = std::ceil(tokens / rate_ * 1e9);
  // Written as a negated less-than so that NaN also lands on the cap; the cast below needs a value
  // that fits int64_t.
  if (!(ns < static_cast<double>(core::kLongestWait.count()))) return core::kLongestWait;
  return core::Duration(static_cast<int64_t>(ns));
}

void TokenBucket::Return(int64_t n) {
  std::lock_guard lock(mu_);
  Advance(clock_.Now());
  tokens_ = std::min(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
}

}  // namespace vt::ratelimit
