/*
 * Gives code that reports metrics a scope to call when it has no client, so call sites need no
 * null checks.
 */
#pragma once

#include "pkg/instrumentation/metrics.h"

namespace vt::common {

// Records nothing: what the helpers fall back to for a scope without a metrics client.
class NoMetrics final : public instrumentation::MetricsScope {
 public:
  using TagSet = instrumentation::TagSet;
  using BucketSet = instrumentation::BucketSet;
  // The parameters are unnamed because nothing reads them. A pure virtual method added to
  // MetricsScope needs an empty body here too, or kNone below can no longer be built.
  void Distribution(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void DistributionLowCard(std::string_view, const TagSet&, double,
                           const BucketSet&) const override {}
  void DistributionRaw(std::string_view, const TagSet&, double, const BucketSet&) const override {}
  void IncCounter(std::string_view, const TagSet&, int64_t) const override {}
  void IncCounterLowCard(std::string_view, const TagSet&, int64_t) const override {}
  void IncCounterRaw(std::string_view, const TagSet&, int64_t) const override {}
  void Latency(std::string_view, const TagSet&, core::Duration, const BucketSet&) const override {}
  void LatencyLowCard(std::string_view, const TagSet&, core::Duration,
                      const BucketSet&) const override {}
  void LatencyRaw(std::string_view, const TagSet&, core::Duration,
                  const BucketSet&) const override {}
  void SetGauge(std::string_view, const TagSet&, double) const override {}
  void SetGaugeLowCard(std::string_view, const TagSet&, double) const override {}
  void SetGaugeRaw(std::string_view, const TagSet&, double) const override {}

  // The scope's metrics, or a shared NoMetrics when it has none.
  static const instrumentation::MetricsScope& Or(const instrumentation::MetricsScope* m) {
    // Built once, on the first call, with initialization that is thread-safe by the language, and
    // kept until the program exits; the reference may be held. A non-null scope stays the caller's
    // and must outlive the reference returned for it.
    static const NoMetrics kNone;
    return m != nullptr ? *m : kNone;
  }
};

}  // namespace vt::common
