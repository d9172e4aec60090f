/*
 * Grants a fixed count of accesses per time window and otherwise answers how long is left to wait.
 * The factories reject a bad count and build the limiter; Access just forwards to Take, which does
 * all the work under one mutex and refills on demand, with no timer.
 */
#include "morva/internal/impl/pure/ratelimit_local.h"

#include <string>

#include "morva/internal/impl/pure/state_spec.h"

namespace morva::impl::pure {

using value::Value;
using vt::core::Duration;
using vt::core::Error;
using vt::core::Result;

docs::ComponentSpec LocalRateLimitSpec() {
  docs::ComponentSpec s = StablePluginSpec("local", docs::TypeRateLimit);
  s.Summary =
      "The local rate limit is a simple X every Y type rate limit that can be shared across any "
      "number of components within the pipeline but does not support distributed rate limits "
      "across multiple running instances.";
  s.Config = docs::FieldComponent().WithChildren({
      docs::FieldInt("count", "The maximum number of requests to allow for a given period of time.")
          .HasDefault(Value::Int(1000)),
      docs::FieldString("interval", "The time window to limit requests by.")
          .HasDefault(Value::String("1s")),
  });
  return s;
}

// The bucket starts full. The clock is kept by reference and must outlive the limiter.
localRatelimit::localRatelimit(int64_t count, Duration interval, const vt::core::Clock& clock)
    : clock_(clock), bucket_(count), last_refresh_(clock.Now()), size_(count), period_(interval) {}

Duration localRatelimit::Take() {
  std::lock_guard lock(mu_);
  if (--bucket_ >= 0) return Duration::zero();
  // Undoes the decrement, so refused calls build up no debt that a later window would have to pay
  // off.
  bucket_ = 0;
  Duration left = period_ - clock_.Since(last_refresh_);
  if (left > Duration::zero()) return left;
  // The call that opens a window takes its first token: a count of 3 leaves 2.
  bucket_ = size_ - 1;
  last_refresh_ = clock_.Now();
  return Duration::zero();
}

vt::core::Task<Result<Duration>> localRatelimit::Access(vt::core::Context) { co_return Take(); }

vt::core::Task<Error> localRatelimit::Close(vt::core::Context) { co_return Error(); }

Result<std::shared_ptr<localRatelimit>> newLocalRatelimit(int64_t count, Duration interval,
                                                          const vt::core::Clock& clock) {
  // A count of zero would not block everything: Take would still grant the call that opens each
  // window.
  if (count <= 0) return Error("count must be larger than zero");
  return std::make_shared<localRatelimit>(count, interval, clock);
}

Result<std::shared_ptr<localRatelimit>> NewLocalRatelimitFromConfig(const docs::ParsedConfig& conf,
                                                                    const vt::core::Clock& clock) {
  VT_ASSIGN_OR_RETURN(int64_t count, conf.FieldInt({"count"}));
  VT_ASSIGN_OR_RETURN(Duration interval, conf.FieldDuration({"interval"}));
  return newLocalRatelimit(count, interval, clock);
}

}  // namespace morva::impl::pure
