#pragma once

// A Prometheus registry of one exporter: metric families of four kinds, their series by label
// values, and the text exposition format (version 0.0.4) of everything gathered.
//
// Text format, one family after another in ascending order of name:
//   # HELP <name> <help, with "\" and line feeds escaped>
//   # TYPE <name> counter|gauge|summary|histogram
//   <name>{<label>="<value>",...} <value>
// Series follow in ascending order of their label values; label values escape "\", '"' and
// line feeds. Summaries write one series per quantile with the label quantile, then _sum and
// _count; histograms write cumulative _bucket series with the label le (the last one "+Inf"),
// then _sum and _count. Numbers are written in the shortest form that reads back the same
// (exponent form from 1e+06 and below 1e-04), and +Inf, -Inf and NaN as such. Families without
// series are left out.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/metrics/timer.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::prometheus {

enum class familyType { kCounter, kGauge, kSummary, kHistogram };

// A series of one family; its own operations are safe from any number of tasks at once.
class series {
 public:
  virtual ~series() = default;
};

// Counters and gauges: one float, changed atomically.
class valueSeries final : public series {
 public:
  void Add(double d);
  void Set(double v) { bits_.store(Bits(v), std::memory_order_relaxed); }
  double Get() const;

 private:
  static uint64_t Bits(double v);
  std::atomic<uint64_t> bits_{0};
};

// Summaries: the quantiles of a bounded sample that favours recent values, with the sum and
// count of every observation.
class summarySeries final : public series {
 public:
  explicit summarySeries(vt::core::Clock* clock) : sample_(clock) {}
  void Observe(double v);
  // The quantiles, the sum and the count, read at one moment.
  void Read(const std::vector<double>& qs, std::vector<double>* values, double* sum,
            uint64_t* count) const;

 private:
  mutable std::mutex mu_;
  component::metrics::Timer sample_;
  double sum_ = 0;
  uint64_t count_ = 0;
};

// Histograms: a count per bucket (not cumulative), the sum and the count.
class histogramSeries final : public series {
 public:
  explicit histogramSeries(const std::vector<double>* bounds);
  void Observe(double v);
  void Read(std::vector<uint64_t>* cumulative, double* sum, uint64_t* count) const;

 private:
  const std::vector<double>* bounds_;
  mutable std::mutex mu_;
  std::vector<uint64_t> buckets_;  // one more than the bounds: the last is above them all
  double sum_ = 0;
  uint64_t count_ = 0;
};

struct familyOpts {
  std::string name;
  std::string help;
  familyType type = familyType::kCounter;
  std::vector<std::string> labelNames;
  // Summaries: quantile and permitted error, in ascending order of quantile.
  std::vector<std::pair<double, double>> objectives;
  // Histograms: strictly increasing upper bounds.
  std::vector<double> bounds;
};

class family {
 public:
  family(familyOpts opts, vt::core::Clock* clock) : opts_(std::move(opts)), clock_(clock) {}

  const familyOpts& opts() const { return opts_; }
  // The series of the label values, made on first use; null when their number differs from the
  // family's label names or one of them is not valid UTF-8.
  std::shared_ptr<series> With(const std::vector<std::string>& values);
  size_t SeriesCount() const;

  // Appends the family's text to *out; nothing when it has no series.
  void WriteText(std::string* out) const;
  // Whether any series carries a label of this name.
  bool HasLabel(const std::string& name) const;

 private:
  familyOpts opts_;
  vt::core::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::vector<std::string>, std::shared_ptr<series>> series_;
};

// Writes families whose series are computed when gathered (the process's own metrics).
using collector = std::function<void(std::string* out)>;

class registry {
 public:
  explicit registry(vt::core::Clock* clock = &vt::core::SystemClock()) : clock_(clock) {}

  // Fails when the name is taken, by a family of any kind, or the options are not valid: label
  // names must match [a-zA-Z_][a-zA-Z0-9_]* and not begin with "__", summaries may not have a
  // label quantile nor histograms one named le, and bounds must increase strictly.
  vt::core::Result<std::shared_ptr<family>> Register(familyOpts opts);
  void AddCollector(std::string name, collector c);

  // The text exposition of every family.
  std::string Gather() const;
  // The first family with a series that carries a label of this name, or "".
  std::string FamilyWithLabel(const std::string& name) const;

 private:
  vt::core::Clock* clock_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<family>> families_;
  std::map<std::string, collector> collectors_;
};

// The classic rule: [a-zA-Z_:][a-zA-Z0-9_:]*, ASCII only; label names without the colon, and
// not beginning with "__".
bool ValidMetricName(const std::string& name);
bool ValidLabelName(const std::string& name);

// The process's own metrics from /proc (process_cpu_seconds_total, process_open_fds, ...).
void WriteProcessMetrics(std::string* out);

// Appends a number as the text format writes it.
void AppendNumber(std::string* out, double v);

}  // namespace morva::impl::prometheus
