/*
 * Supplies the shared histogram bounds, the conversion of durations to seconds, and the client
 * that repeats each recording call on a list of members. A bucket set is built on first use and
 * from then on handed out by reference to one immutable vector that ends in +Inf. The fan-out
 * client keeps no metric state of its own: it forwards calls in member order and derives new
 * clients by deriving each member.
 */
#include "pkg/instrumentation/metrics.h"

#include <limits>

namespace vt::instrumentation {
namespace {

// The vector becomes const here, so holders of the shared pointer can read it from several threads
// without a lock.
BucketSet Make(std::vector<double> v) {
  return std::make_shared<const std::vector<double>>(std::move(v));
}

constexpr double kInf = std::numeric_limits<double>::infinity();

// Returns a fresh vector on each call, which lets LowAndHighLatencyBucketSet change its copy
// without touching the shared sets.
std::vector<double> LowLatency() {
  return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 30, 60, kInf};
}

}  // namespace

// The function-local static is initialised once even when threads race to the first call, and the
// reference stays valid until static destruction.
const BucketSet& LowLatencyBucketSet() {
  static const BucketSet b = Make(LowLatency());
  return b;
}
// Equal in content to LowLatencyBucketSet but a separate object, so comparing the two pointers
// tells them apart.
const BucketSet& DefaultBucketSet() {
  static const BucketSet b = Make(LowLatency());
  return b;
}
const BucketSet& HighLatencyBucketSet() {
  static const BucketSet b = Make({300, 600, 900, 1800, 3600, kInf});
  return b;
}
const BucketSet& LowAndHighLatencyBucketSet() {
  static const BucketSet b = [] {
    std::vector<double> v = LowLatency();
    // Drops the +Inf of the low range, which would otherwise stand before 300 and break the
    // increasing order. The final +Inf comes from the high set: 14 + 6 = 20 bounds, with 60
    // followed by 300.
    v.pop_back();
    for (double x : *HighLatencyBucketSet()) v.push_back(x);
    return Make(std::move(v));
  }();
  return b;
}
const BucketSet& BytesBucketSet() {
  static const BucketSet b = [] {
    std::vector<double> v;
    double x = 1024;
    // Nine bounds, each ten times the last, from 1024 up to 1024 * 10^8 = 102,400,000,000 bytes.
    for (int k = 0; k <= 8; k++, x *= 10) v.push_back(x);
    v.push_back(kInf);
    return Make(std::move(v));
  }();
  return b;
}
const BucketSet& RequestBytesBucketSet() {
  static const BucketSet b = [] {
    std::vector<double> v;
    // KiB steps end at 512 * 1024 = 524,288 and the MiB steps below start at 1,048,576, so the
    // joined list keeps increasing.
    for (double k : {1, 4, 16, 64, 128, 256, 512}) v.push_back(k * 1024);
    for (double m : {1, 2, 3, 4, 6, 8, 12, 16, 32, 64, 128}) v.push_back(m * 1024 * 1024);
    v.push_back(kInf);
    return Make(std::move(v));
  }();
  return b;
}
// Meant for ratios: a value of exactly 1.0 still has a finite bucket, and only values above it
// reach +Inf.
const BucketSet& UtilizationBucketSet() {
  static const BucketSet b = Make({0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1.0, kInf});
  return b;
}

// Treats the count as nanoseconds. Whole seconds are split off in integers, so they are not
// rounded together with the fraction when a long duration becomes a double. Division truncates
// toward zero and the remainder keeps the sign, so -1,500,000,000 ns gives -1 + -0.5 = -1.5.
double DurationSeconds(core::Duration d) {
  const int64_t ns = d.count();
  const int64_t s = ns / 1'000'000'000;
  const int64_t rem = ns % 1'000'000'000;
  return static_cast<double>(s) + static_cast<double>(rem) / 1e9;
}

// Expands to a complete loop, so uses take no semicolon. The commas of a forwarded call sit inside
// its own parentheses, so the call still counts as one macro argument.
#define VT_FAN_OUT(call)                \
  for (const auto& member : clients_) { \
    member->call;                       \
  }

// Arguments pass through unchanged, as in the methods below: a null bucket set is left for each
// member to resolve, and no tags are added here. Without members the call does nothing.
void MultiMetricsClient::Distribution(std::string_view n, const TagSet& t, double v,
                                      const BucketSet& b) const {
  VT_FAN_OUT(Distribution(n, t, v, b))
}
void MultiMetricsClient::DistributionLowCard(std::string_view n, const TagSet& t, double v,
                                             const BucketSet& b) const {
  VT_FAN_OUT(DistributionLowCard(n, t, v, b))
}
void MultiMetricsClient::DistributionRaw(std::string_view n, const TagSet& t, double v,
                                         const BucketSet& b) const {
  VT_FAN_OUT(DistributionRaw(n, t, v, b))
}
void MultiMetricsClient::IncCounter(std::string_view n, const TagSet& t, int64_t c) const {
  VT_FAN_OUT(IncCounter(n, t, c))
}
void MultiMetricsClient::IncCounterLowCard(std::string_view n, const TagSet& t, int64_t c) const {
  VT_FAN_OUT(IncCounterLowCard(n, t, c))
}
void MultiMetricsClient::IncCounterRaw(std::string_view n, const TagSet& t, int64_t c) const {
  VT_FAN_OUT(IncCounterRaw(n, t, c))
}
void MultiMetricsClient::Latency(std::string_view n, const TagSet& t, core::Duration d,
                                 const BucketSet& b) const {
  VT_FAN_OUT(Latency(n, t, d, b))
}
void MultiMetricsClient::LatencyLowCard(std::string_view n, const TagSet& t, core::Duration d,
                                        const BucketSet& b) const {
  VT_FAN_OUT(LatencyLowCard(n, t, d, b))
}
void MultiMetricsClient::LatencyRaw(std::string_view n, const TagSet& t, core::Duration d,
                                    const BucketSet& b) const {
  VT_FAN_OUT(LatencyRaw(n, t, d, b))
}
void MultiMetricsClient::SetGauge(std::string_view n, const TagSet& t, double v) const {
  VT_FAN_OUT(SetGauge(n, t, v))
}
void MultiMetricsClient::SetGaugeLowCard(std::string_view n, const TagSet& t, double v) const {
  VT_FAN_OUT(SetGaugeLowCard(n, t, v))
}
void MultiMetricsClient::SetGaugeRaw(std::string_view n, const TagSet& t, double v) const {
  VT_FAN_OUT(SetGaugeRaw(n, t, v))
}
// Must be forwarded explicitly: the inherited default does nothing, so without this override the
// members would keep their series.
void MultiMetricsClient::RemoveGaugeRaw(std::string_view n, const TagSet& t) const {
  for (const auto& c : clients_) c->RemoveGaugeRaw(n, t);
}
#undef VT_FAN_OUT

// Members may carry different tags; only the first one's are reported.
TagSet MultiMetricsClient::Tags() const {
  if (clients_.empty()) return TagSet();
  return clients_.front()->Tags();
}

MetricsClientPtr MultiMetricsClient::With(std::vector<logging::Attr> attrs) const {
  std::vector<MetricsClientPtr> out;
  // The attributes are copied for each member; moving them would leave later members with none.
  for (const auto& c : clients_) out.push_back(c->With(attrs));
  return std::make_shared<MultiMetricsClient>(std::move(out));
}

// Strips the tags inside each member and wraps the results in a new client; this one is unchanged.
MetricsClientPtr MultiMetricsClient::WithoutTags() const {
  std::vector<MetricsClientPtr> out;
  for (const auto& c : clients_) out.push_back(c->WithoutTags());
  return std::make_shared<MultiMetricsClient>(std::move(out));
}

// Tags are still tracked although nothing is recorded, so code that reads Tags sees the merged
// set.
MetricsClientPtr NoopMetrics::With(std::vector<logging::Attr> attrs) const {
  return std::make_shared<NoopMetrics>(tags_.Merge(types::NewTagSet(std::move(attrs))));
}

}  // namespace vt::instrumentation
