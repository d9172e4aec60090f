#pragma once

// The retry policy shared by the control-plane clients: an overall budget, a shorter budget
// for the first attempt, exponential waits from 250 ms to at most 3 s, and separate counts of
// ordinary failures and of answers that the cluster is loading.

#include <functional>
#include <memory>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace google::protobuf {
class Message;
}

namespace vt::streamclient {

// The outcome of one exchange with the control plane.
struct ExchangeResult {
  std::shared_ptr<google::protobuf::Message> resp;
  core::Error err;
  bool retryable = false;
};

using ExchangeFn = std::function<core::Task<ExchangeResult>(core::Context attempt_ctx)>;

struct RetryBudgets {
  core::Duration cumulative;
  core::Duration per_attempt;
  core::Duration initial;
};

// Runs attempts until one answers, one fails for good, either count runs out (5 ordinary and
// 8 while loading by default; retry_attempts above 0 sets the ordinary count and raises the
// loading count to at least it) or the overall budget ends (then the context's error). Traced
// as span_name with one "retry_attempt" child span per attempt.
core::Task<core::Result<std::shared_ptr<google::protobuf::Message>>> RetryWithPolicy(
    core::Context ctx, std::string span_name, ExchangeFn exchange, RetryBudgets budgets,
    int retry_attempts, core::Clock& clock);

}  // namespace vt::streamclient
