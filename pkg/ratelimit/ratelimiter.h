#pragma once

#include <cstdint>
#include <memory>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/ratelimit/token_bucket.h"

namespace vt::ratelimit {

// "ratelimit": the sentinel that throttled paths wrap and test.
const core::Error& ErrRatelimited();

// A token bucket that callers ask for tokens before doing work.
class Ratelimiter {
 public:
  virtual ~Ratelimiter() = default;
  core::Task<core::Error> Acquire(const core::Context& ctx) { return AcquireN(ctx, 1); }
  // Takes n tokens at once and waits until the bucket has earned them back. Fails at once when
  // n exceeds the burst, when the context has ended, or when the tokens would not be due
  // before the context's deadline; the context's error when it ends during the wait.
  virtual core::Task<core::Error> AcquireN(const core::Context& ctx, int64_t n) = 0;
  virtual int64_t Burst() const = 0;
  virtual double Tokens() = 0;
  bool TryAcquire(const core::Context& ctx) { return TryAcquireN(ctx, 1); }
  // Takes n tokens when they are available now; the context is not consulted.
  virtual bool TryAcquireN(const core::Context& ctx, int64_t n) = 0;
};

// Gains `limit` tokens per second up to `burst`, starting full. A burst of 0 or less stops the
// process.
std::shared_ptr<Ratelimiter> NewLocalRateLimiter(double limit, int64_t burst,
                                                 core::Clock& clock = core::SystemClock());

}  // namespace vt::ratelimit
