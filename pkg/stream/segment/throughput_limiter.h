#pragma once

// The segment writer's write-throughput limit. Nothing here sleeps on a thread: Reserve takes
// tokens at once (the writer runs on the blocking pool and only reserves), and the waits until
// the bucket has earned them back are timer awaits of the coroutine that drives the writer.

#include <cstdint>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/ratelimit/token_bucket.h"

namespace vt::stream::segment {

class ThroughputLimiter {
 public:
  virtual ~ThroughputLimiter() = default;
  // Takes n tokens now, letting the bucket go below zero, and returns how long the bucket needs
  // to earn back everything taken so far. Fails at once, taking nothing, when n exceeds the
  // burst, when the context has ended, or when that wait would end after its deadline.
  virtual core::Result<core::Duration> Reserve(const core::Context& ctx, int64_t n) = 0;
  // Puts back n tokens whose write did not happen.
  virtual void GiveBack(int64_t n) = 0;
  // Reserves n tokens and waits, by timer, until they are earned back; the refusal of Reserve,
  // or the context's error (with the tokens given back) when it ends during the wait.
  virtual core::Task<core::Error> AcquireN(core::Context ctx, int64_t n) = 0;
  // Waits, by timer, until every token reserved so far is earned back; the context's error when
  // it ends first.
  virtual core::Task<core::Error> AwaitEarned(core::Context ctx) = 0;
  // Tokens still owed: what has been reserved beyond what the bucket has earned (0 when none).
  virtual int64_t Owed() = 0;
};

// A token bucket holding at most `burst` tokens, refilled at `rate` per second, starting full.
class TokenBucketLimiter final : public ThroughputLimiter {
 public:
  TokenBucketLimiter(double rate, int64_t burst, core::Clock& clock = core::SystemClock());
  core::Result<core::Duration> Reserve(const core::Context& ctx, int64_t n) override;
  void GiveBack(int64_t n) override;
  core::Task<core::Error> AcquireN(core::Context ctx, int64_t n) override;
  core::Task<core::Error> AwaitEarned(core::Context ctx) override;
  int64_t Owed() override;

 private:
  // How long until the bucket is back at zero.
  core::Duration Debt();

  core::Clock& clock_;
  ratelimit::TokenBucket bucket_;
};

}  // namespace vt::stream::segment
