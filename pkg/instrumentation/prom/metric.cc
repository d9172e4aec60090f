/*
 * Implements counters, gauges and histograms whose values live in atomics, so updates and scrapes
 * can overlap without a lock. A constructor fixes the descriptor, updates touch only the atomics,
 * and Collect appends a copy of the descriptor with the values read at that moment. Histogram
 * counts are kept per bucket and made cumulative only on collection.
 */
#include "pkg/instrumentation/prom/metric.h"

#include <algorithm>
#include <cmath>

namespace vt::instrumentation::prom {
namespace {

Desc MakeDesc(const Opts& o, MetricType type) {
  Desc d;
  d.fq_name = BuildFQName(o.name_space, o.subsystem, o.name);
  d.help = o.help;
  d.type = type;
  for (const auto& [k, v] : o.const_labels) d.const_labels.push_back({k, v});  // map: sorted
  return d;
}

// A failed exchange reloads cur, so the sum is recomputed from the latest value and no concurrent
// addition is lost.
void AtomicAdd(std::atomic<double>& a, double v) {
  double cur = a.load(std::memory_order_relaxed);
  while (!a.compare_exchange_weak(cur, cur + v, std::memory_order_relaxed)) {
  }
}

}  // namespace

std::string BuildFQName(const std::string& name_space, const std::string& subsystem,
                        const std::string& name) {
  // An empty name gives an empty result even when the other parts are set. Otherwise empty parts
  // are skipped without a doubled "_": "vt", "" and "x" give "vt_x".
  if (name.empty()) return "";
  std::string out;
  for (const std::string* part : {&name_space, &subsystem, &name}) {
    if (part->empty()) continue;
    if (!out.empty()) out += '_';
    out += *part;
  }
  return out;
}

const std::vector<double>& DefaultBuckets() {
  static const std::vector<double> b = {.005, .01, .025, .05, .1, .25, .5, 1, 2.5, 5, 10};
  return b;
}

Counter::Counter(const Opts& opts) : desc_(MakeDesc(opts, MetricType::kCounter)) {}

void Counter::Add(double v) {
  // Written as a negation so that NaN, which fails every comparison, is ignored too.
  if (!(v >= 0)) return;
  AtomicAdd(value_, v);
}

void Counter::Collect(std::vector<std::pair<Desc, Metric>>* out) const {
  Metric m;
  m.labels = desc_.const_labels;
  m.value = Value();
  out->emplace_back(desc_, std::move(m));
}

Gauge::Gauge(const Opts& opts) : desc_(MakeDesc(opts, MetricType::kGauge)) {}

void Gauge::Add(double v) { AtomicAdd(value_, v); }

void Gauge::Collect(std::vector<std::pair<Desc, Metric>>* out) const {
  Metric m;
  m.labels = desc_.const_labels;
  m.value = Value();
  out->emplace_back(desc_, std::move(m));
}

Histogram::Histogram(const Opts& opts, std::vector<double> bounds)
    : desc_(MakeDesc(opts, MetricType::kHistogram)), bounds_(std::move(bounds)) {
  if (bounds_.empty()) bounds_ = DefaultBuckets();
  // Must come before the allocation below, which adds one slot for +Inf itself. A list holding
  // only +Inf leaves no finite bounds and a single slot.
  if (!bounds_.empty() && std::isinf(bounds_.back()) && bounds_.back() > 0) bounds_.pop_back();
  counts_ = std::make_unique<std::atomic<uint64_t>[]>(bounds_.size() + 1);
  for (size_t i = 0; i <= bounds_.size(); i++) counts_[i].store(0);
}

void Histogram::Observe(double v) {
  // The first bucket whose bound is at least v; NaN lands in +Inf.
  size_t i =
      static_cast<size_t>(std::lower_bound(bounds_.begin(), bounds_.end(), v) - bounds_.begin());
  // No bound compares less than NaN, so the search would have put it in the first bucket.
  if (std::isnan(v)) i = bounds_.size();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  AtomicAdd(sum_, v);
  count_.fetch_add(1, std::memory_order_relaxed);
}

void Histogram::Collect(std::vector<std::pair<Desc, Metric>>* out) const {
  Metric m;
  m.labels = desc_.const_labels;
  uint64_t cumulative = 0;
  // Turns separate counts into running totals: slots 2, 0 and 3 give buckets 2 and 2, and a sample
  // count of 5.
  for (size_t i = 0; i < bounds_.size(); i++) {
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.buckets.push_back({bounds_[i], cumulative});
  }
  cumulative += counts_[bounds_.size()].load(std::memory_order_relaxed);
  // The count is the sum of the buckets, so a scrape racing an observation stays consistent.
  m.sample_count = cumulative;
  m.sample_sum = sum_.load(std::memory_order_relaxed);
  out->emplace_back(desc_, std::move(m));
}

}  // namespace vt::instrumentation::prom
