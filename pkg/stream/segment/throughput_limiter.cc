#include "pkg/stream/segment/throughput_limiter.h"

#include <algorithm>
#include <chrono>
#include <cmath>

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

core::Duration TokenBucketLimiter::DebtLocked() const {
  if (tokens_ >= 0 || rate_ <= 0) return core::Duration{0};
  return core::Duration(static_cast<int64_t>(std::ceil(-tokens_ / rate_ * 1e9)));
}

core::Result<core::Duration> TokenBucketLimiter::Reserve(const core::Context& ctx, int64_t n) {
  if (n > burst_) return core::Errorf("rate: Wait(n=%d) exceeds limiter's burst %d", n, burst_);
  if (core::Error err = ctx.Err(); err) return err;
  std::lock_guard lock(mu_);
  const core::TimePoint now = clock_.Now();
  RefillLocked(now);
  const double missing = static_cast<double>(n) - tokens_;
  if (missing > 0 && rate_ <= 0) {
    return core::Errorf("rate: Wait(n=%d) can never be satisfied at rate 0", n);
  }
  tokens_ -= static_cast<double>(n);
  const core::Duration wait = DebtLocked();
  if (auto deadline = ctx.Deadline(); deadline && now + wait > *deadline) {
    tokens_ += static_cast<double>(n);
    return core::Errorf("rate: Wait(n=%d) would exceed context deadline", n);
  }
  return wait;
}

void TokenBucketLimiter::GiveBack(int64_t n) {
  std::lock_guard lock(mu_);
  RefillLocked(clock_.Now());
  tokens_ = std::min<double>(static_cast<double>(burst_), tokens_ + static_cast<double>(n));
}

int64_t TokenBucketLimiter::Owed() {
  std::lock_guard lock(mu_);
  RefillLocked(clock_.Now());
  return tokens_ < 0 ? static_cast<int64_t>(std::ceil(-tokens_)) : 0;
}

core::Task<core::Error> TokenBucketLimiter::AcquireN(core::Context ctx, int64_t n) {
  core::Result<core::Duration> wait = Reserve(ctx, n);
  if (!wait.ok()) co_return wait.error();
  core::Task<core::Error> sleep = core::Sleep(ctx, *wait, clock_);
  core::Error err = co_await std::move(sleep);
  if (err) GiveBack(n);
  co_return err;
}

core::Task<core::Error> TokenBucketLimiter::AwaitEarned(core::Context ctx) {
  // Each pass sleeps until the debt seen then is earned back; tokens reserved meanwhile are
  // waited for on the next pass.
  for (;;) {
    core::Duration wait{0};
    {
      std::lock_guard lock(mu_);
      RefillLocked(clock_.Now());
      wait = DebtLocked();
    }
    if (wait <= core::Duration{0}) co_return core::Error();
    core::Task<core::Error> sleep = core::Sleep(ctx, wait, clock_);
    core::Error err = co_await std::move(sleep);
    if (err) co_return err;
  }
}

}  // namespace vt::stream::segment
