/*
 * Translates metric calls into DogStatsD calls. A recording method looks up the normalized name,
 * builds the tag texts and passes both to the shared statsd client with rate 1. The plain methods
 * merge the call's tags with the client's own, the LowCard ones with a fixed pair of tags, and the
 * Raw ones send the call's tags alone. Clients derived through With and WithoutTags share the
 * connection and the name cache, so they differ only in their tags.
 */
#include "pkg/instrumentation/datadog_client.h"

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/tracing.h"
#include "pkg/logging/logger.h"

namespace vt::instrumentation {

// The cache is keyed by the name as given: "a.b" and "a_b" become two entries that both hold
// "vellumtide_a_b". It grows by one entry for each distinct name, so names should come from a
// bounded set. The lock covers lookup and insert because derived clients share this object.
const std::string& DatadogMetricsClient::Normalizer::Normalize(std::string_view name) {
  std::lock_guard<std::mutex> lock(mu);
  auto it = normalized.find(name);
  if (it != normalized.end()) return it->second;
  std::string n = "vellumtide_" + std::string(name);
  for (char& c : n) {
    if (c == '.') c = '_';
  }
  return normalized.emplace(std::string(name), std::move(n)).first->second;
}

const TagSet& TagSetLowCardinality() {
  static const TagSet t = types::NewTagSet(
      {logging::StringAttr("host", ""), logging::StringAttr("dd.internal.card", "")});
  return t;
}

core::Result<MetricsClientPtr> NewDatadogMetricsClient() {
  // Must run before the statsd client is created: opts.address stays empty, so Client::New reads
  // DD_AGENT_HOST from the environment.
  if (auto err = MaybeSetDDAgentHost("metrics")) {
    return core::Errorf("error setting DD_AGENT_HOST: %w", err);
  }
  dogstatsd::Options opts;
  opts.aggregation = true;
  opts.extended_aggregation = true;
  auto statsd = dogstatsd::Client::New(opts);
  if (!statsd.ok()) return core::Errorf("error creating datadog statsd client: %w", statsd.error());
  logging::Logger(logging::DefaultLogger())
      .Info(core::Context::Background(), "successfully created datadog metrics client");
  // Shared ownership lets derived clients outlive this one. The connection closes, after a last
  // flush, when the final holder lets go.
  return NewDatadogMetricsClientWith(std::shared_ptr<dogstatsd::Client>(std::move(*statsd)));
}

MetricsClientPtr NewDatadogMetricsClientWith(std::shared_ptr<dogstatsd::Client> statsd) {
  // NewTagSet({}) gives a set that is empty but present, unlike the absent TagSet() used by
  // WithoutTags.
  return std::make_shared<DatadogMetricsClient>(
      std::move(statsd), types::NewTagSet({}),
      std::make_shared<DatadogMetricsClient::Normalizer>());
}

void DatadogMetricsClient::Distribution(std::string_view n, const TagSet& t, double v,
                                        const BucketSet&) const {
  // The bucket set is ignored here and in the other distribution and latency methods; the sample
  // itself is sent.
  statsd_->Distribution(normalizer_->Normalize(n), v, tags_.Merge(t).DatadogTags(), 1);
}
void DatadogMetricsClient::DistributionLowCard(std::string_view n, const TagSet& t, double v,
                                               const BucketSet&) const {
  statsd_->Distribution(normalizer_->Normalize(n), v, TagSetLowCardinality().Merge(t).DatadogTags(),
                        1);
}
void DatadogMetricsClient::DistributionRaw(std::string_view n, const TagSet& t, double v,
                                           const BucketSet&) const {
  statsd_->Distribution(normalizer_->Normalize(n), v, t.DatadogTags(), 1);
}
void DatadogMetricsClient::IncCounter(std::string_view n, const TagSet& t, int64_t c) const {
  // Counters carrying the forward tag are dropped in this form only; LowCard and Raw still send
  // them.
  if (t.Contains(kForwardTagKey)) return;
  statsd_->Count(normalizer_->Normalize(n), c, tags_.Merge(t).DatadogTags(), 1);
}
void DatadogMetricsClient::IncCounterLowCard(std::string_view n, const TagSet& t, int64_t c) const {
  statsd_->Count(normalizer_->Normalize(n), c, TagSetLowCardinality().Merge(t).DatadogTags(), 1);
}
void DatadogMetricsClient::IncCounterRaw(std::string_view n, const TagSet& t, int64_t c) const {
  statsd_->Count(normalizer_->Normalize(n), c, t.DatadogTags(), 1);
}
void DatadogMetricsClient::Latency(std::string_view n, const TagSet& t, core::Duration d,
                                   const BucketSet&) const {
  // Durations are sent as distributions in seconds, so 1500ms is recorded as 1.5.
  statsd_->Distribution(normalizer_->Normalize(n), DurationSeconds(d), tags_.Merge(t).DatadogTags(),
                        1);
}
void DatadogMetricsClient::LatencyLowCard(std::string_view n, const TagSet& t, core::Duration d,
                                          const BucketSet&) const {
  statsd_->Distribution(normalizer_->Normalize(n), DurationSeconds(d),
                        TagSetLowCardinality().Merge(t).DatadogTags(), 1);
}
void DatadogMetricsClient::LatencyRaw(std::string_view n, const TagSet& t, core::Duration d,
                                      const BucketSet&) const {
  statsd_->Distribution(normalizer_->Normalize(n), DurationSeconds(d), t.DatadogTags(), 1);
}
void DatadogMetricsClient::SetGauge(std::string_view n, const TagSet& t, double v) const {
  statsd_->Gauge(normalizer_->Normalize(n), v, tags_.Merge(t).DatadogTags(), 1);
}
void DatadogMetricsClient::SetGaugeLowCard(std::string_view n, const TagSet& t, double v) const {
  statsd_->Gauge(normalizer_->Normalize(n), v, TagSetLowCardinality().Merge(t).DatadogTags(), 1);
}
void DatadogMetricsClient::SetGaugeRaw(std::string_view n, const TagSet& t, double v) const {
  statsd_->Gauge(normalizer_->Normalize(n), v, t.DatadogTags(), 1);
}

MetricsClientPtr DatadogMetricsClient::With(std::vector<logging::Attr> attrs) const {
  // Leaves this client unchanged; the new one carries the merged tags.
  return std::make_shared<DatadogMetricsClient>(
      statsd_, tags_.Merge(types::NewTagSet(std::move(attrs))), normalizer_);
}

MetricsClientPtr DatadogMetricsClient::WithoutTags() const {
  return std::make_shared<DatadogMetricsClient>(statsd_, TagSet(), normalizer_);
}

}  // namespace vt::instrumentation
