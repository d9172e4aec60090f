#include "pkg/stream/segment/throughput_limiter.h"

#include <cmath>

namespace vt::stream::segment {

TokenBucketLimiter::TokenBucketLimiter(double rate, int64_t burst, core::Clock& clock)
    : clock_(clock), bucket_(rate, burst, clock) {}

core::Duration TokenBucketLimiter::Debt() { return bucket_.TimeToEarn(-bucket_.Tokens()); }

core::Result<core::Duration> TokenBucketLimiter::Reserve(const core::Context& ctx, int64_t n) {
  // The bucket's own refusal of more than its burst comes first, then the context's end.
  if (n > bucket_.Burst()) return bucket_.Reserve(n, std::nullopt);
  if (core::Error err = ctx.Err(); err) return err;
  // The bucket's wait for these n tokens is the time it needs to earn back all it has lent.
  return bucket_.Reserve(n, ctx.Remaining(clock_));
}

void TokenBucketLimiter::GiveBack(int64_t n) { bucket_.Return(n); }

int64_t TokenBucketLimiter::Owed() {
  const double tokens = bucket_.Tokens();
  return tokens < 0 ? static_cast<int64_t>(std::ceil(-tokens)) : 0;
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
    const core::Duration wait = Debt();
    if (wait <= core::Duration{0}) co_return core::Error();
    core::Task<core::Error> sleep = core::Sleep(ctx, wait, clock_);
    core::Error err = co_await std::move(sleep);
    if (err) co_return err;
  }
}

}  // namespace vt::stream::segment
