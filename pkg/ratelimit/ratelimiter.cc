/*
 * Puts a TokenBucket behind the Ratelimiter interface. A waiting caller takes its tokens first and
 * then sleeps until the bucket has earned them back; an error from the sleep returns the tokens.
 * One clock serves the bucket, the remaining time and the sleep, so the three agree on what time
 * it is.
 */
#include "pkg/ratelimit/ratelimiter.h"

#include "pkg/xsync/fatal.h"
#include "pkg/xsync/wait.h"

namespace vt::ratelimit {
namespace {

class LocalRatelimiter final : public Ratelimiter {
 public:
  LocalRatelimiter(double limit, int64_t burst, core::Clock& clock)
      : clock_(clock), limiter_(limit, burst, clock) {}

  core::Task<core::Error> AcquireN(const core::Context& ctx, int64_t n) override {
    // Tested ahead of the context, so an oversized request reports the burst error even when ctx
    // has already ended.
    if (n > limiter_.Burst()) {
      // The bucket's own refusal text.
      co_return limiter_.Reserve(n, std::nullopt).error();
    }
    if (ctx.IsDone()) co_return ctx.Err();
    auto wait = limiter_.Reserve(n, ctx.Remaining(clock_));
    if (!wait.ok()) co_return wait.error();
    core::Error slept = co_await xsync::AwaitSleep(ctx, *wait, clock_);
    // A wait given up leaves its tokens to the next caller instead of using up the rate.
    if (slept) limiter_.Return(n);
    co_return slept;
  }
  int64_t Burst() const override { return limiter_.Burst(); }
  double Tokens() override { return limiter_.Tokens(); }
  bool TryAcquireN(const core::Context&, int64_t n) override { return limiter_.TryTake(n); }

 private:
  core::Clock& clock_;
  TokenBucket limiter_;
};

}  // namespace

const core::Error& ErrRatelimited() {
  // Allocated once and never freed, so the reference stays usable while other statics are
  // destroyed.
  static const core::Error* e = new core::Error("ratelimit");
  return *e;
}

std::shared_ptr<Ratelimiter> NewLocalRateLimiter(double limit, int64_t burst, core::Clock& clock) {
  if (burst <= 0) xsync::Fatal("burst must be > 0");
  return std::make_shared<LocalRatelimiter>(limit, burst, clock);
}

}  // namespace vt::ratelimit
