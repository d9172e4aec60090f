/*
 * Wraps a rate limit in a decorator that counts an access, awaits the wrapped limit, then sorts
 * the outcome into error, refusal or neither. The three counters are fetched once, at
 * construction.
 */
#include "morva/internal/component/ratelimit/metrics.h"

#include <utility>

namespace morva::component::ratelimit {
namespace {

using vt::core::Context;
using vt::core::Task;

class metricsRateLimit final : public V1 {
 public:
  metricsRateLimit(V1Ptr r, const metrics::TypePtr& stats)
      : r_(std::move(r)),
        mChecked(stats->GetCounter("rate_limit_checked")),
        mLimited(stats->GetCounter("rate_limit_triggered")),
        mErr(stats->GetCounter("rate_limit_error")) {}

  Task<vt::core::Result<vt::core::Duration>> Access(Context ctx) override {
    mChecked->Incr(1);
    vt::core::Result<vt::core::Duration> r = co_await r_->Access(std::move(ctx));
    // The error test comes first because the wait can be read only from a successful result. A
    // wait of zero adds to neither counter.
    if (!r.ok()) {
      mErr->Incr(1);
    } else if (*r > vt::core::Duration::zero()) {
      mLimited->Incr(1);
    }
    co_return r;
  }

  Task<vt::core::Error> Close(Context ctx) override { return r_->Close(std::move(ctx)); }

 private:
  V1Ptr r_;
  metrics::StatCounterPtr mChecked, mLimited, mErr;
};

}  // namespace

V1Ptr MetricsForRateLimit(V1Ptr r, const metrics::TypePtr& stats) {
  return std::make_shared<metricsRateLimit>(std::move(r), stats);
}

}  // namespace morva::component::ratelimit
