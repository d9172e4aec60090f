#pragma once

// The metrics interface of every component and the clients behind it.

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/core/timefmt.h"
#include "pkg/instrumentation/types/tag_set.h"
#include "pkg/logging/attr.h"

namespace vt::instrumentation {

using types::TagSet;

// Upper bounds of histogram buckets, increasing, the last being +Inf. A null bucket set means
// DefaultBucketSet.
using BucketSet = std::shared_ptr<const std::vector<double>>;

const BucketSet& DefaultBucketSet();
const BucketSet& LowLatencyBucketSet();
const BucketSet& HighLatencyBucketSet();
const BucketSet& LowAndHighLatencyBucketSet();
const BucketSet& BytesBucketSet();
const BucketSet& RequestBytesBucketSet();
const BucketSet& UtilizationBucketSet();

// Counters, gauges, latencies and distributions, each named by a text and tagged with a tag
// set (possibly absent). The plain form adds the client's own tags; Raw sends the call's tags
// only; LowCard is backend-specific. Latencies are recorded in seconds. Never fails.
class MetricsScope {
 public:
  virtual ~MetricsScope() = default;
  virtual void Distribution(std::string_view name, const TagSet& tags, double value,
                            const BucketSet& buckets) const = 0;
  virtual void DistributionLowCard(std::string_view name, const TagSet& tags, double value,
                                   const BucketSet& buckets) const = 0;
  virtual void DistributionRaw(std::string_view name, const TagSet& tags, double value,
                               const BucketSet& buckets) const = 0;
  virtual void IncCounter(std::string_view name, const TagSet& tags, int64_t count) const = 0;
  virtual void IncCounterLowCard(std::string_view name, const TagSet& tags,
                                 int64_t count) const = 0;
  virtual void IncCounterRaw(std::string_view name, const TagSet& tags, int64_t count) const = 0;
  virtual void Latency(std::string_view name, const TagSet& tags, core::Duration d,
                       const BucketSet& buckets) const = 0;
  virtual void LatencyLowCard(std::string_view name, const TagSet& tags, core::Duration d,
                              const BucketSet& buckets) const = 0;
  virtual void LatencyRaw(std::string_view name, const TagSet& tags, core::Duration d,
                          const BucketSet& buckets) const = 0;
  virtual void SetGauge(std::string_view name, const TagSet& tags, double value) const = 0;
  virtual void SetGaugeLowCard(std::string_view name, const TagSet& tags, double value) const = 0;
  virtual void SetGaugeRaw(std::string_view name, const TagSet& tags, double value) const = 0;
  // Drops the series of a raw gauge, so that an exposition no longer shows it. Backends that
  // keep no series (DogStatsD sends each value once) do nothing.
  virtual void RemoveGaugeRaw(std::string_view /*name*/, const TagSet& /*tags*/) const {}
};

class InternalMetricsClient;
using MetricsClientPtr = std::shared_ptr<const InternalMetricsClient>;

// A metrics scope with tags of its own. Immutable; With and WithoutTags make new clients that
// share the backend state.
class InternalMetricsClient : public MetricsScope {
 public:
  virtual TagSet Tags() const = 0;
  // Own tags merged with a tag set of the attributes.
  virtual MetricsClientPtr With(std::vector<logging::Attr> attrs) const = 0;
  virtual MetricsClientPtr WithoutTags() const = 0;
};

// Seconds as a double: whole seconds plus the nanosecond remainder divided by 10^9.
double DurationSeconds(core::Duration d);

// The tag that marks cheap metrics whose lines go to the control plane; plain IncCounter of
// the Prometheus and DogStatsD clients skip calls that carry it.
inline constexpr std::string_view kForwardTagKey = "__vl_forward";

// Fans every call out to each member in order.
class MultiMetricsClient final : public InternalMetricsClient {
 public:
  explicit MultiMetricsClient(std::vector<MetricsClientPtr> clients)
      : clients_(std::move(clients)) {}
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
  // The first member's tags; absent without members.
  TagSet Tags() const override;
  MetricsClientPtr With(std::vector<logging::Attr> attrs) const override;
  MetricsClientPtr WithoutTags() const override;

  const std::vector<MetricsClientPtr>& clients() const { return clients_; }

 private:
  std::vector<MetricsClientPtr> clients_;
};

// Records nothing.
class NoopMetrics final : public InternalMetricsClient {
 public:
  explicit NoopMetrics(TagSet tags = {}) : tags_(std::move(tags)) {}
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
  TagSet Tags() const override { return tags_; }
  MetricsClientPtr With(std::vector<logging::Attr> attrs) const override;
  MetricsClientPtr WithoutTags() const override { return std::make_shared<NoopMetrics>(); }

 private:
  TagSet tags_;
};

}  // namespace vt::instrumentation
