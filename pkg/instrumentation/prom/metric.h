#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace vt::instrumentation::prom {

enum class MetricType { kCounter, kGauge, kHistogram, kUntyped };

struct LabelPair {
  std::string name;
  std::string value;
  bool operator==(const LabelPair&) const = default;
};

struct Bucket {
  double upper_bound = 0;
  uint64_t cumulative_count = 0;
};

// One sample of a family: a value, or (for a histogram) its buckets, sum and count.
struct Metric {
  std::vector<LabelPair> labels;  // sorted by name
  double value = 0;
  std::vector<Bucket> buckets;  // histograms only; +Inf is implied
  uint64_t sample_count = 0;
  double sample_sum = 0;
};

struct MetricFamily {
  std::string name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<Metric> metrics;
};

// What a collector exposes: a fully qualified name with fixed labels.
struct Desc {
  std::string fq_name;
  std::string help;
  MetricType type = MetricType::kUntyped;
  std::vector<LabelPair> const_labels;  // sorted by name
};

// A source of metrics registered in a Registry. Describe lists every family the collector
// emits; Collect appends the current samples, each with the index of its descriptor.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual std::vector<Desc> Describe() const = 0;
  virtual void Collect(std::vector<std::pair<Desc, Metric>>* out) const = 0;
};

// Options of the metric types below. The name is namespace_subsystem_name, joined with "_"
// where the parts are non-empty.
struct Opts {
  std::string name_space;
  std::string subsystem;
  std::string name;
  std::string help;
  std::map<std::string, std::string> const_labels;
};

std::string BuildFQName(const std::string& name_space, const std::string& subsystem,
                        const std::string& name);

// A monotonically increasing value. Adding a negative amount is ignored (a counter cannot go
// down).
class Counter : public Collector {
 public:
  explicit Counter(const Opts& opts);
  void Add(double v);
  void Inc() { Add(1); }
  double Value() const { return value_.load(std::memory_order_relaxed); }
  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<std::pair<Desc, Metric>>* out) const override;

 private:
  Desc desc_;
  std::atomic<double> value_{0};
};

class Gauge : public Collector {
 public:
  explicit Gauge(const Opts& opts);
  void Set(double v) { value_.store(v, std::memory_order_relaxed); }
  void Add(double v);
  double Value() const { return value_.load(std::memory_order_relaxed); }
  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<std::pair<Desc, Metric>>* out) const override;

 private:
  Desc desc_;
  std::atomic<double> value_{0};
};

// Observations counted in buckets with the given upper bounds (increasing; a trailing +Inf is
// dropped, since the +Inf bucket always exists).
class Histogram : public Collector {
 public:
  Histogram(const Opts& opts, std::vector<double> bounds);
  void Observe(double v);
  std::vector<Desc> Describe() const override { return {desc_}; }
  void Collect(std::vector<std::pair<Desc, Metric>>* out) const override;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  Desc desc_;
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;  // one per bound, then +Inf
  std::atomic<uint64_t> count_{0};
  std::atomic<double> sum_{0};
};

// The default buckets of a histogram.
const std::vector<double>& DefaultBuckets();

}  // namespace vt::instrumentation::prom
