/*
 * Implements the metrics client on top of the prom registry, creating series the first time they
 * are recorded. The public methods choose the tags, the kind and the value, then call Record,
 * which looks up the series by name and tags, registers it if it is new and applies the value.
 * Clients made by With and WithoutTags share one SharedRegistry and differ only in their tags, so
 * they feed the same series. Lookup, creation and update run under its mutex, while a scrape goes
 * through the inner registry and does not take it.
 */
#include "pkg/instrumentation/prometheus_client.h"

#include <absl/container/flat_hash_map.h>
#include <absl/hash/hash.h>

#include <map>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/prom/process_collector.h"
#include "pkg/logging/logger.h"
#include "pkg/logging/stop.h"

namespace vt::instrumentation {
namespace {

// Borrowed form of the key, for lookups. It lives for one call; what the map stores is a PromKey
// with its own copies.
struct KeyView {
  std::string_view name;
  std::string_view concat_tags;
};

struct PromKey {
  std::string name;
  std::string concat_tags;
};

// is_transparent on both the hash and the equality lets find take a KeyView, so recording to an
// existing series builds no strings for the key. The two overloads must hash the same text to the
// same value, or lookups would miss stored entries.
struct KeyHash {
  using is_transparent = void;
  size_t operator()(const KeyView& k) const { return absl::HashOf(k.name, k.concat_tags); }
  size_t operator()(const PromKey& k) const {
    return absl::HashOf(std::string_view(k.name), std::string_view(k.concat_tags));
  }
};
struct KeyEq {
  using is_transparent = void;
  static KeyView V(const KeyView& k) { return k; }
  static KeyView V(const PromKey& k) { return {k.name, k.concat_tags}; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const {
    KeyView x = V(a), y = V(b);
    return x.name == y.name && x.concat_tags == y.concat_tags;
  }
};

// The exposed name: vellumtide_ and the name with "." turned into "_"; other characters that
// cannot appear in a metric name become "_" too.
std::string ExposedName(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c == '.') c = '_';
  }
  // For example, "cache.hits" becomes "vellumtide_cache_hits". Different names can meet here:
  // "a.b" and "a_b" are both exposed as vellumtide_a_b.
  return prom::SanitizeMetricName("vellumtide_" + n);
}

}  // namespace

// State shared by a client and those derived from it. `mu` guards the two maps and is held while
// the inner registry takes its own lock, so code running under that lock must not record metrics
// through this client.
struct PrometheusMetricsClient::SharedRegistry {
  // One series as the client sees it. Of the three pointers only the one that matches `kind` is
  // set.
  struct Entry {
    Kind kind;
    std::shared_ptr<prom::Counter> counter;
    std::shared_ptr<prom::Gauge> gauge;
    std::shared_ptr<prom::Histogram> histogram;
    bool refused = false;  // the registry refused it; later calls drop silently
  };

  std::mutex mu;
  std::shared_ptr<prom::Registry> reg = std::make_shared<prom::Registry>();
  // Keyed by the name as the caller gave it, not the exposed one. Names that meet after conversion
  // are separate entries here, and the inner registry decides whether both can stand.
  absl::flat_hash_map<PromKey, Entry, KeyHash, KeyEq> registered;
  // The tag keys first seen for each name. std::less<> allows lookup by string_view.
  std::map<std::string, std::string, std::less<>> known_concat_tag_keys;
  logging::StructuredLoggerPtr logger;
};

// Creates the shared state and a client without tags. The process and runtime collectors are
// registered before the client exists, and a failure there stops the process.
std::shared_ptr<const PrometheusMetricsClient> NewPrometheusMetricsClient(
    logging::StructuredLoggerPtr logger) {
  auto shared = std::make_shared<PrometheusMetricsClient::SharedRegistry>();
  shared->logger = std::move(logger);
  if (auto err = shared->reg->Register(std::make_shared<prom::ProcessCollector>())) {
    logging::StopProcess("failed to register the process collector: " + err.message());
  }
  if (auto err = shared->reg->Register(std::make_shared<prom::RuntimeCollector>())) {
    logging::StopProcess("failed to register the runtime collector: " + err.message());
  }
  return std::make_shared<PrometheusMetricsClient>(std::move(shared), types::NewTagSet({}));
}

// Gives the inner registry to whoever serves the scrape. The reference points into the shared
// state, so it must not outlive the last client that holds that state.
const std::shared_ptr<prom::Registry>& PrometheusMetricsClient::Registry() const {
  return reg_->reg;
}

// Later calls for a series take the short path: find, check the kind, update. The first call also
// checks the tag keys, builds the collector and registers it.
void PrometheusMetricsClient::Record(std::string_view name, const TagSet& tags, Kind kind,
                                     double value, const BucketSet& buckets) const {
  const std::string& concat = tags.ConcatTags();
  SharedRegistry& r = *reg_;
  std::unique_lock<std::mutex> lock(r.mu);
  auto it = r.registered.find(KeyView{name, concat});
  if (it == r.registered.end()) {
    const std::string& keys = tags.ConcatTagKeys();
    auto known = r.known_concat_tag_keys.find(name);
    // The first series of a name fixes its tag keys. A call with other keys is dropped and stores
    // nothing, so unlike a refused series it is logged each time.
    if (known != r.known_concat_tag_keys.end() && known->second != keys) {
      core::Error err(core::Sprintf("we were expecting %s but found %s as tags for metric %s",
                                    known->second, keys, name));
      // Released before logging, so a logger that itself records a metric here does not wait on a
      // mutex its own thread holds.
      lock.unlock();
      logging::Logger(r.logger).Error(core::Context::Background(), "[invariant violation]",
                                      logging::Error(err));
      if (logging::PanicOnInvariant()) logging::StopProcess(err.message());
      return;
    }
    if (known == r.known_concat_tag_keys.end()) {
      r.known_concat_tag_keys.emplace(std::string(name), keys);
    }
    prom::Opts opts;
    opts.name = ExposedName(name);
    for (const auto& [label, v] : tags.PrometheusTags()) {
      // Later tags win on a label clash, as in the label map itself.
      // Label names beginning with "__" are reserved: such a tag keeps one underscore.
      std::string l = prom::SanitizeLabelName(label);
      if (l.rfind("__", 0) == 0) l.erase(0, 1);
      opts.const_labels[l] = prom::SanitizeUTF8(v);
    }
    SharedRegistry::Entry e;
    e.kind = kind;
    std::shared_ptr<prom::Collector> c;
    switch (kind) {
      case Kind::kCounter:
        // The entry and the registry share one object: updates go through the entry and scrapes
        // read it through the registry.
        c = e.counter = std::make_shared<prom::Counter>(opts);
        break;
      case Kind::kGauge:
        c = e.gauge = std::make_shared<prom::Gauge>(opts);
        break;
      case Kind::kHistogram:
        c = e.histogram =
            std::make_shared<prom::Histogram>(opts, buckets ? *buckets : *DefaultBucketSet());
        break;
    }
    core::Error reg_err = r.reg->Register(c);
    e.refused = static_cast<bool>(reg_err);
    // A refused series is stored too, so its error is logged once and later calls return quietly.
    // This happens, for example, when "a_b" follows "a.b" with the same tags.
    it = r.registered.emplace(PromKey{std::string(name), concat}, std::move(e)).first;
    if (reg_err) {
      lock.unlock();
      logging::Logger(r.logger).Error(core::Context::Background(),
                                      "error registering prometheus metric", "metric_name",
                                      std::string(name), logging::Error(reg_err));
      return;
    }
  }
  // The reference points into a flat_hash_map, whose elements move when it grows, so it may be
  // used only while the lock is held.
  const SharedRegistry::Entry& e = it->second;
  if (e.refused) return;
  if (e.kind != kind) {
    // The lookup key does not hold the kind: a name used with two kinds is dropped.
    lock.unlock();
    logging::Logger(r.logger).Error(core::Context::Background(),
                                    "prometheus metric used with two kinds", "metric_name",
                                    std::string(name));
    return;
  }
  switch (kind) {
    case Kind::kCounter:
      // A negative value has no effect, as a counter does not go down.
      e.counter->Add(value);
      break;
    case Kind::kGauge:
      e.gauge->Set(value);
      break;
    case Kind::kHistogram:
      e.histogram->Observe(value);
      break;
  }
}

// The plain forms of these methods merge the client's own tags with those of the call. The LowCard
// and Raw forms pass the call's tags alone, so the same name used through both can clash over its
// tag keys in Record.
void PrometheusMetricsClient::Distribution(std::string_view n, const TagSet& t, double v,
                                           const BucketSet& b) const {
  Record(n, tags_.Merge(t), Kind::kHistogram, v, b);
}
void PrometheusMetricsClient::DistributionLowCard(std::string_view n, const TagSet& t, double v,
                                                  const BucketSet& b) const {
  Record(n, t, Kind::kHistogram, v, b);
}
void PrometheusMetricsClient::DistributionRaw(std::string_view n, const TagSet& t, double v,
                                              const BucketSet& b) const {
  Record(n, t, Kind::kHistogram, v, b);
}
void PrometheusMetricsClient::IncCounter(std::string_view n, const TagSet& t, int64_t c) const {
  // Looks at the tags of the call only, not at the client's own; the LowCard and Raw forms have no
  // such check.
  if (t.Contains(kForwardTagKey)) return;
  // Counts become doubles, which hold whole numbers exactly up to 2^53.
  Record(n, tags_.Merge(t), Kind::kCounter, static_cast<double>(c), nullptr);
}
void PrometheusMetricsClient::IncCounterLowCard(std::string_view n, const TagSet& t,
                                                int64_t c) const {
  Record(n, t, Kind::kCounter, static_cast<double>(c), nullptr);
}
void PrometheusMetricsClient::IncCounterRaw(std::string_view n, const TagSet& t, int64_t c) const {
  Record(n, t, Kind::kCounter, static_cast<double>(c), nullptr);
}
void PrometheusMetricsClient::Latency(std::string_view n, const TagSet& t, core::Duration d,
                                      const BucketSet& b) const {
  // The histogram holds the result of DurationSeconds, so bucket bounds must be given in that same
  // unit.
  Record(n, tags_.Merge(t), Kind::kHistogram, DurationSeconds(d), b);
}
void PrometheusMetricsClient::LatencyLowCard(std::string_view n, const TagSet& t, core::Duration d,
                                             const BucketSet& b) const {
  Record(n, t, Kind::kHistogram, DurationSeconds(d), b);
}
void PrometheusMetricsClient::LatencyRaw(std::string_view n, const TagSet& t, core::Duration d,
                                         const BucketSet& b) const {
  Record(n, t, Kind::kHistogram, DurationSeconds(d), b);
}
void PrometheusMetricsClient::SetGauge(std::string_view n, const TagSet& t, double v) const {
  Record(n, tags_.Merge(t), Kind::kGauge, v, nullptr);
}
void PrometheusMetricsClient::SetGaugeLowCard(std::string_view n, const TagSet& t, double v) const {
  Record(n, t, Kind::kGauge, v, nullptr);
}
void PrometheusMetricsClient::SetGaugeRaw(std::string_view n, const TagSet& t, double v) const {
  Record(n, t, Kind::kGauge, v, nullptr);
}

// Removes the series so that it leaves the scrape, instead of showing its last value for good. The
// tags are not merged with the client's, so `t` must be the full set the gauge was stored under,
// as with SetGaugeRaw. An unknown series or one of another kind is left alone.
void PrometheusMetricsClient::RemoveGaugeRaw(std::string_view n, const TagSet& t) const {
  SharedRegistry& r = *reg_;
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.registered.find(KeyView{n, t.ConcatTags()});
  if (it == r.registered.end() || it->second.kind != Kind::kGauge) return;
  // A refused gauge never got into the registry, so only its entry goes; the next set then tries
  // to register it again.
  if (!it->second.refused) r.reg->Unregister(it->second.gauge);
  // Comes last, because the iterator and the gauge it holds are used above. The tag keys stay
  // known, so the name must keep them if it is set again.
  r.registered.erase(it);
}

// The new client shares the registry, so making one is no new registration. This client's tags
// stay as they are.
MetricsClientPtr PrometheusMetricsClient::With(std::vector<logging::Attr> attrs) const {
  return std::make_shared<PrometheusMetricsClient>(reg_,
                                                   tags_.Merge(types::NewTagSet(std::move(attrs))));
}

// Drops the tags but not the series: what was recorded before stays in the shared registry.
MetricsClientPtr PrometheusMetricsClient::WithoutTags() const {
  return std::make_shared<PrometheusMetricsClient>(reg_, types::NewTagSet({}));
}

}  // namespace vt::instrumentation
