#pragma once

// Standard metrics of a cache, keyed by "operation" ("get", "set", "add", "delete"):
// "cache_success", "cache_error", "cache_latency_ns", and "cache_not_found" for gets of missing
// keys and "cache_duplicate" for adds of present keys (those two instead of "cache_error").

#include "morva/internal/component/cache/interface.h"
#include "morva/internal/component/metrics/interface.h"

namespace morva::component::cache {

// Forwards every call to c unchanged and returns its result; only measures. The series are
// bound here, once.
V1Ptr MetricsForCache(V1Ptr c, const metrics::TypePtr& stats);

}  // namespace morva::component::cache
