#include "pkg/stream/segment/throughput_limiter.h"

#include <algorithm>
#include <chrono>

#include "pkg/core/sprintf.h"

namespace vt::stream::segment {

TokenBucketLimiter::TokenBucketLimiter(double rate, int64_t burst, core::Clock& clock)
    : rate_(rate),
      burst_(burst),
      clock_(clock),
      tokens_(static_cast<double>(burst)),
      last_(clock.Now()) {}

void TokenBucketLimiter::RefillLocked(core::TimePoint now) {
  const double secs = std::chrono::duration<double>(now - last_).count();
  if (secs > 0) tokens_ = std::min<double>(static_cast<double>(burst_), tokens_ + secs * rate_);
  last_ = now;
}

core::Error TokenBucketLimiter::AcquireN(const core::Context& ctx, int64_t n) {
  if (n > burst_) return core::Errorf("rate: Wait(n=%d) exceeds limiter's burst %d", n, burst_);
  if (core::Error err = ctx.Err(); err) return err;
  core::Duration wait{0};
  {
    std::lock_guard lock(mu_);
    const core::TimePoint now = clock_.Now();
    RefillLocked(now);
    const double missing = static_cast<double>(n) - tokens_;
    if (missing > 0) {
      wait = std::chrono::duration_cast<core::Duration>(
          std::chrono::duration<double>(missing / rate_));
      if (auto deadline = ctx.Deadline(); deadline && now + wait > *deadline) {
        return core::Errorf("rate: Wait(n=%d) would exceed context deadline", n);
      }
    }
    tokens_ -= static_cast<double>(n);  // reserved; given back if the wait is cut short
  }
  if (wait <= core::Duration{0}) return {};
  if (ctx.Done().WaitBlockingFor(wait)) {
    std::lock_guard lock(mu_);
    tokens_ = std::min<double>(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
    return ctx.Err();
  }
  return {};
}

}  // namespace vt::stream::segment
