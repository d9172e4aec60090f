#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"

namespace vt::stream::segment {

// Admits n bytes of writing, waiting as needed. Called from blocking code (the segment writer
// runs on the blocking pool), so a wait blocks the calling thread, bounded by the context.
class ThroughputLimiter {
 public:
  virtual ~ThroughputLimiter() = default;
  // Fails at once, taking nothing, when n exceeds the burst or the wait would end after the
  // context's deadline; fails when the context ends during the wait.
  virtual core::Error AcquireN(const core::Context& ctx, int64_t n) = 0;
};

// A token bucket holding at most `burst` tokens, refilled at `rate` per second, starting full.
class TokenBucketLimiter final : public ThroughputLimiter {
 public:
  TokenBucketLimiter(double rate, int64_t burst, core::Clock& clock = core::SystemClock());
  core::Error AcquireN(const core::Context& ctx, int64_t n) override;

 private:
  void RefillLocked(core::TimePoint now);

  const double rate_;
  const int64_t burst_;
  core::Clock& clock_;
  std::mutex mu_;
  double tokens_;
  core::TimePoint last_;
};

}  // namespace vt::stream::segment
