#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "pkg/instrumentation/metrics.h"
#include "pkg/instrumentation/prom/metric.h"
#include "pkg/instrumentation/prom/registry.h"
#include "pkg/logging/handler.h"

namespace vt::instrumentation {

// The Prometheus client: collectors registered on demand in one shared registry, under the
// namespace "vellumtide", the name with "." turned into "_", and the text and boolean tags as
// constant labels. The first tag keys registered for a name are binding: a call with other keys
// logs an invariant violation and is dropped (or stops the process when invariant violations
// stop it). LowCard is Raw here.
class PrometheusMetricsClient final : public InternalMetricsClient {
 public:
  struct SharedRegistry;

  void Distribution(std::string_view n, const TagSet& t, double v,
                    const BucketSet& b) const override;
  void DistributionLowCard(std::string_view n, const TagSet& t, double v,
                           const BucketSet& b) const override;
  void DistributionRaw(std::string_view n, const TagSet& t, double v,
                       const BucketSet& b) const override;
  void IncCounter(std::string_view n, const TagSet& t, int64_t c) const override;
  void IncCounterLowCard(std::string_view n, const TagSet& t, int64_t c) const override;
  void IncCounterRaw(std::string_view n, const TagSet& t, int64_t c) const override;
  void Latency(std::string_view n, const TagSet& t, core::Duration d,
               const BucketSet& b) const override;
  void LatencyLowCard(std::string_view n, const TagSet& t, core::Duration d,
                      const BucketSet& b) const override;
  void LatencyRaw(std::string_view n, const TagSet& t, core::Duration d,
                  const BucketSet& b) const override;
  void SetGauge(std::string_view n, const TagSet& t, double v) const override;
  void SetGaugeLowCard(std::string_view n, const TagSet& t, double v) const override;
  void SetGaugeRaw(std::string_view n, const TagSet& t, double v) const override;
  void RemoveGaugeRaw(std::string_view n, const TagSet& t) const override;
  TagSet Tags() const override { return tags_; }
  MetricsClientPtr With(std::vector<logging::Attr> attrs) const override;
  MetricsClientPtr WithoutTags() const override;

  // The registry that the metrics endpoint exposes.
  const std::shared_ptr<prom::Registry>& Registry() const;

  PrometheusMetricsClient(std::shared_ptr<SharedRegistry> reg, TagSet tags)
      : reg_(std::move(reg)), tags_(std::move(tags)) {}

 private:
  enum class Kind { kCounter, kGauge, kHistogram };
  void Record(std::string_view name, const TagSet& tags, Kind kind, double value,
              const BucketSet& buckets) const;

  std::shared_ptr<SharedRegistry> reg_;
  TagSet tags_;
};

// A new shared registry (with the process and runtime collectors) and a client over it with an
// empty tag set. Never fails.
std::shared_ptr<const PrometheusMetricsClient> NewPrometheusMetricsClient(
    logging::StructuredLoggerPtr logger);

}  // namespace vt::instrumentation
