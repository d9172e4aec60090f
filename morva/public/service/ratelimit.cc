/*
 * Carries rate-limit calls between the plug-in interface and the engine's component interface, in
 * both directions. A plug-in's limit is wrapped with shared ownership for the engine, while an
 * engine's limit is wrapped by reference for a plug-in. Blocking limits meet the same interface by
 * running their calls as jobs on a thread pool and awaiting the result.
 */
#include "morva/public/service/ratelimit.h"

#include <utility>

#include "morva/public/service/adapters_impl.h"

namespace morva::pub::service {

namespace {

using vt::core::Context;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The two shapes are the same: each side forwards to the other unchanged.
class AirGapRateLimit final : public component::ratelimit::V1 {
 public:
  explicit AirGapRateLimit(std::shared_ptr<RateLimit> r) : r_(std::move(r)) {}
  Task<Result<Duration>> Access(Context ctx) override { co_return co_await r_->Access(ctx); }
  Task<Error> Close(Context ctx) override { co_return co_await r_->Close(ctx); }

 private:
  std::shared_ptr<RateLimit> r_;
};

class ReverseAirGapRateLimit final : public RateLimit {
 public:
  explicit ReverseAirGapRateLimit(component::ratelimit::V1& r) : r_(r) {}
  Task<Result<Duration>> Access(Context ctx) override { co_return co_await r_.Access(ctx); }
  Task<Error> Close(Context ctx) override { co_return co_await r_.Close(ctx); }

 private:
  // Borrowed: the engine's limit has to outlive this wrapper, whose destruction leaves it open.
  component::ratelimit::V1& r_;
};

}  // namespace

Task<Result<Duration>> BlockingRateLimit::Access(Context ctx) {
  // The job holds this and its own copy of the context, so the limit must stay alive until the
  // awaited run has returned.
  std::function<Result<Duration>()> fn = [this, ctx] { return AccessBlocking(ctx); };
  co_return co_await pool_.Run<Result<Duration>>(std::move(fn));
}
Task<Error> BlockingRateLimit::Close(Context ctx) {
  std::function<Error()> fn = [this, ctx] { return CloseBlocking(ctx); };
  co_return co_await pool_.Run<Error>(std::move(fn));
}

component::ratelimit::V1Ptr NewAirGapRateLimit(std::shared_ptr<RateLimit> r) {
  return std::make_shared<AirGapRateLimit>(std::move(r));
}

std::unique_ptr<RateLimit> NewReverseAirGapRateLimit(component::ratelimit::V1& r) {
  return std::make_unique<ReverseAirGapRateLimit>(r);
}

}  // namespace morva::pub::service
