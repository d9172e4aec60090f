#pragma once

// The retry policy of the Cassandra client: how many attempts a failed query gets, how long
// to wait before each, and where the next attempt runs.

#include <cstdint>

#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace morva::impl::cassandra {

enum class RetryType {
  kRetry,  // the same host again
  kRetryNextHost,
  kIgnore,   // never chosen: a write that missed its level is not success
  kRethrow,  // give up with the error
};

// The back-off for the given attempt count: min * 2^(attempts-1), jittered by up to min/2 either
// way with r drawn from [0, 1), capped at max, truncated to whole nanoseconds.
vt::core::Duration getExponentialTime(vt::core::Duration min, vt::core::Duration max,
                                      int64_t attempts, double r);
// The same with r from the process-wide generator.
vt::core::Duration getExponentialTime(vt::core::Duration min, vt::core::Duration max,
                                      int64_t attempts);

struct decorator {
  int64_t NumRetries = 3;
  vt::core::Duration Min = std::chrono::seconds(1);
  vt::core::Duration Max = std::chrono::seconds(5);

  // Whether a query that has failed `attempts` times may run again. The caller waits
  // getExponentialTime(Min, Max, attempts) on its clock before the next attempt.
  bool Attempt(int64_t attempts) const { return attempts <= NumRetries; }
  // How to retry after the error. Unavailable with live replicas moves on to the next host,
  // without them retries the same one; a Write_timeout with no acknowledgement retries the same
  // host, unless it is a counter write, which may have been applied; one that some replicas
  // acknowledged is returned as the error it is, since the write missed its consistency level;
  // anything else is returned at once.
  RetryType GetRetryType(const vt::core::Error& err) const;
};

}  // namespace morva::impl::cassandra
