#pragma once

// Standard metrics of a rate limit: "rate_limit_checked" per access, "rate_limit_triggered" per
// refusal (a positive wait), "rate_limit_error" per failed access.

#include "morva/internal/component/metrics/interface.h"
#include "morva/internal/component/ratelimit/interface.h"

namespace morva::component::ratelimit {

// Forwards every call to r unchanged and returns its result; only counts.
V1Ptr MetricsForRateLimit(V1Ptr r, const metrics::TypePtr& stats);

}  // namespace morva::component::ratelimit
