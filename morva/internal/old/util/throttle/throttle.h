#pragma once

// A retry throttle: after a reset the first few retries pass at once, each further one waits the
// throttle period, which the exponential form doubles up to a ceiling.

#include <atomic>
#include <cstdint>
#include <optional>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace morva::throttle {

struct Options {
  int64_t unthrottled_retries = 3;                                       // OptMaxUnthrottledRetries
  vt::core::Duration throttle_period = std::chrono::seconds(1);          // OptThrottlePeriod
  vt::core::Duration max_exponential_period = std::chrono::seconds(60);  // OptMaxExponentPeriod
  // Fired (the owner closing down), it cancels a waiting retry; none means only the context does.
  std::optional<vt::core::Event> close;  // OptCloseChan
  vt::core::Clock* clock = &vt::core::SystemClock();
};

// Safe to share between tasks: the count and the period are atomics (two concurrent doublings
// may double once).
class Type {
 public:
  explicit Type(Options opts = {});

  // True when the caller should retry now (after a wait once the unthrottled retries are used
  // up); false when the wait was cancelled by the context or the close signal.
  vt::core::Task<bool> RetryWithContext(vt::core::Context ctx);
  // The same, doubling the period first once the unthrottled retries are used up.
  vt::core::Task<bool> ExponentialRetryWithContext(vt::core::Context ctx);
  vt::core::Task<bool> Retry() { return RetryWithContext(vt::core::Context()); }
  vt::core::Task<bool> ExponentialRetry() {
    return ExponentialRetryWithContext(vt::core::Context());
  }

  // After a success: the count to 0 and the period back to its base.
  void Reset();

 private:
  const Options opts_;
  std::atomic<int64_t> consecutive_retries_{0};
  std::atomic<int64_t> throttle_period_ns_;
};

}  // namespace morva::throttle
