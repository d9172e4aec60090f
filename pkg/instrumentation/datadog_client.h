#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/result.h"
#include "pkg/instrumentation/dogstatsd/client.h"
#include "pkg/instrumentation/metrics.h"

namespace vt::instrumentation {

// The DogStatsD client: names sent as "vellumtide_" and the name with "." turned into "_",
// tags as key:value texts, sample rate 1. LowCard sends the call's tags with empty `host` and
// `dd.internal.card` tags and without the client's own tags.
class DatadogMetricsClient final : public InternalMetricsClient {
 public:
  struct Normalizer {
    std::mutex mu;
    std::map<std::string, std::string, std::less<>> normalized;
    // Entries are never removed, so the returned reference stays valid.
    const std::string& Normalize(std::string_view name);
  };

  DatadogMetricsClient(std::shared_ptr<dogstatsd::Client> statsd, TagSet tags,
                       std::shared_ptr<Normalizer> normalizer)
      : statsd_(std::move(statsd)), tags_(std::move(tags)), normalizer_(std::move(normalizer)) {}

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
  TagSet Tags() const override { return tags_; }
  MetricsClientPtr With(std::vector<logging::Attr> attrs) const override;
  MetricsClientPtr WithoutTags() const override;

  const std::shared_ptr<dogstatsd::Client>& statsd() const { return statsd_; }

 private:
  std::shared_ptr<dogstatsd::Client> statsd_;
  TagSet tags_;
  std::shared_ptr<Normalizer> normalizer_;
};

// The two empty text tags `host` and `dd.internal.card` of the low-cardinality form.
const TagSet& TagSetLowCardinality();

// Points DD_AGENT_HOST at the local agent when on AWS, then connects to the DogStatsD address
// of the environment with client-side aggregation: "error setting DD_AGENT_HOST: %w",
// "error creating datadog statsd client: %w".
core::Result<MetricsClientPtr> NewDatadogMetricsClient();

// The same over an explicit DogStatsD client (tests, and callers with their own address).
MetricsClientPtr NewDatadogMetricsClientWith(std::shared_ptr<dogstatsd::Client> statsd);

}  // namespace vt::instrumentation
