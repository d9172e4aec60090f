#include "pkg/kafka/server/body_budget.h"

namespace vt::kafka::server {

BodyBudget::BodyBudget(int64_t size)
    : bytes_(size, xsync::WeightedSemaphore::Order::kFirstThatFits) {}

core::Task<core::Error> BodyBudget::Acquire(core::Context ctx, int64_t rest, int64_t n) {
  // The context lives in this frame for as long as the wait.
  auto take = bytes_.AcquireWhenFree(ctx, rest, n);
  co_return co_await std::move(take);
}

}  // namespace vt::kafka::server
