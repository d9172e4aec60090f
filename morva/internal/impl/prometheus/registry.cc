/*
 * Keeps metric families by name, makes their series on demand and renders everything as Prometheus
 * text. Register checks and stores a family, With on that family finds or makes the series for a
 * set of label values, and observations then go straight to the series. Gather merges families and
 * collectors by name into one text. Locks nest in one order, the registry's and then a family's,
 * while a series' own lock is taken only after the family's has been released.
 */
#include "morva/internal/impl/prometheus/registry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "pkg/core/sprintf.h"
#include "pkg/instrumentation/prom/process_collector.h"
#include "pkg/instrumentation/prom/registry.h"
#include "pkg/instrumentation/prom/text_format.h"

namespace morva::impl::prometheus {

namespace {

using vt::core::Error;
using vt::core::Result;

// With quote false a double quote passes unchanged, as help text stands outside quotes; for a
// label value a"b becomes a\"b. Going byte by byte is enough for UTF-8, where neither these
// characters nor a line feed can occur inside a multibyte sequence.
void AppendEscaped(std::string* out, std::string_view s, bool quote) {
  for (char c : s) {
    if (c == '\\') {
      out->append("\\\\");
    } else if (c == '\n') {
      out->append("\\n");
    } else if (quote && c == '"') {
      out->append("\\\"");
    } else {
      out->push_back(c);
    }
  }
}

std::string_view TypeName(familyType t) {
  switch (t) {
    case familyType::kCounter:
      return "counter";
    case familyType::kGauge:
      return "gauge";
    case familyType::kSummary:
      return "summary";
    case familyType::kHistogram:
      return "histogram";
  }
  return "untyped";
}

// One sample line: name+suffix, the series' labels plus an optional extra one, the value.
void AppendSample(std::string* out, const std::string& name, std::string_view suffix,
                  const std::vector<std::string>& names, const std::vector<std::string>& values,
                  std::string_view extra_name, std::string_view extra_value, double v) {
  out->append(name);
  out->append(suffix);
  // Without any label the braces are left out altogether, giving just name, space and value.
  if (!names.empty() || !extra_name.empty()) {
    out->push_back('{');
    for (size_t i = 0; i < names.size(); ++i) {
      if (i > 0) out->push_back(',');
      out->append(names[i]);
      out->append("=\"");
      // Indexing values by the position in names relies on With, which refuses a series whose
      // value count differs from the label names.
      AppendEscaped(out, values[i], true);
      out->push_back('"');
    }
    if (!extra_name.empty()) {
      if (!names.empty()) out->push_back(',');
      out->append(extra_name);
      out->append("=\"");
      // Appended unescaped: callers pass only number texts or "+Inf", which hold nothing to
      // escape.
      out->append(extra_value);
      out->push_back('"');
    }
    out->push_back('}');
  }
  out->push_back(' ');
  AppendNumber(out, v);
  out->push_back('\n');
}

std::string NumberText(double v) {
  std::string s;
  AppendNumber(&s, v);
  return s;
}

}  // namespace

void AppendNumber(std::string* out, double v) {
  out->append(vt::instrumentation::prom::FormatFloat(v));
}

bool ValidMetricName(const std::string& name) {
  return vt::instrumentation::prom::ValidMetricName(name);
}
bool ValidLabelName(const std::string& name) {
  // rfind with position 0 can match only at the start, so "__a" is refused while "a__b" passes.
  return vt::instrumentation::prom::ValidLabelName(name) && name.rfind("__", 0) != 0;
}

uint64_t valueSeries::Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double valueSeries::Get() const {
  uint64_t b = bits_.load(std::memory_order_relaxed);
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// Lock-free add. A failed exchange reloads old with the current bits, so the next pass adds to the
// fresh value: concurrent adds of 2 and 3 to 10 end at 15 in either order. The weak form may also
// fail for no reason, which the loop absorbs. Relaxed order suffices because the number publishes
// no other data.
void valueSeries::Add(double d) {
  uint64_t old = bits_.load(std::memory_order_relaxed);
  for (;;) {
    double v;
    std::memcpy(&v, &old, sizeof v);
    if (bits_.compare_exchange_weak(old, Bits(v + d), std::memory_order_relaxed)) return;
  }
}

// One lock covers sample, sum and count, so Read cannot see an observation counted in one and
// absent from another.
void summarySeries::Observe(double v) {
  std::lock_guard lock(mu_);
  // The sample keeps integers; nanoseconds lose nothing by it.
  sample_.Update(static_cast<int64_t>(std::llround(v)));
  // The sum takes the value unrounded: observing 2.6 puts 3 in the sample but adds 2.6 here.
  sum_ += v;
  ++count_;
}

// WriteText pairs values[i] with qs[i], so the result must hold one entry per quantile. Before the
// first observation each of them is NaN, with sum and count 0.
void summarySeries::Read(const std::vector<double>& qs, std::vector<double>* values, double* sum,
                         uint64_t* count) const {
  // Only copied under the lock, which observations wait on, into room made before: sorted after.
  std::vector<int64_t> sample;
  sample.reserve(component::metrics::kTimerSampleSize);
  int64_t seen = 0;
  {
    std::lock_guard lock(mu_);
    sample_.AppendSample(&sample);
    seen = sample_.Count();
    *sum = sum_;
    *count = count_;
  }
  // No observation: the quantiles are unknown.
  *values = *count == 0
                ? std::vector<double>(qs.size(), std::nan(""))
                : component::metrics::TimerSnapshot(seen, std::move(sample)).Percentiles(qs);
}

// Keeps the pointer, not a copy: the bounds must outlive the series and stay unchanged, since
// buckets_ is sized from them once.
histogramSeries::histogramSeries(const std::vector<double>* bounds)
    : bounds_(bounds), buckets_(bounds->size() + 1, 0) {}

// Finds the first bound not below v, which makes bounds inclusive. With bounds 1, 5, 10 the value
// 5 goes to bucket 1, 5.1 to bucket 2 and 11 to bucket 3, the extra one. The search needs no lock
// because the bounds do not change.
void histogramSeries::Observe(double v) {
  size_t i =
      static_cast<size_t>(std::lower_bound(bounds_->begin(), bounds_->end(), v) - bounds_->begin());
  std::lock_guard lock(mu_);
  ++buckets_[i];
  sum_ += v;
  ++count_;
}

// Turns the separate counts into running totals: buckets 2, 0, 3, 1 give 2, 2, 5 and a count of 6.
// The extra bucket is not returned; WriteText uses the count for "+Inf".
void histogramSeries::Read(std::vector<uint64_t>* cumulative, double* sum, uint64_t* count) const {
  std::lock_guard lock(mu_);
  cumulative->resize(bounds_->size());
  uint64_t acc = 0;
  for (size_t i = 0; i < bounds_->size(); ++i) {
    acc += buckets_[i];
    (*cumulative)[i] = acc;
  }
  *sum = sum_;
  *count = count_;
}

std::shared_ptr<series> family::With(const std::vector<std::string>& values) {
  if (values.size() != opts_.labelNames.size()) return nullptr;
  for (const std::string& v : values) {
    if (!vt::instrumentation::prom::ValidUTF8(v)) return nullptr;
  }
  // Held from lookup to insertion, so two callers with the same new values get the same series.
  std::lock_guard lock(mu_);
  auto it = series_.find(values);
  if (it != series_.end()) return it->second;
  std::shared_ptr<series> s;
  // The class made here must match the static_cast that WriteText picks from the same type.
  switch (opts_.type) {
    case familyType::kCounter:
    case familyType::kGauge:
      s = std::make_shared<valueSeries>();
      break;
    case familyType::kSummary:
      s = std::make_shared<summarySeries>(clock_);
      break;
    case familyType::kHistogram:
      s = std::make_shared<histogramSeries>(&opts_.bounds);
      break;
  }
  series_.emplace(values, s);
  return s;
}

size_t family::SeriesCount() const {
  std::lock_guard lock(mu_);
  return series_.size();
}

bool family::HasLabel(const std::string& name) const {
  if (std::find(opts_.labelNames.begin(), opts_.labelNames.end(), name) == opts_.labelNames.end()) {
    return false;
  }
  // Label names belong to the family, so one series is enough for the label to be in use.
  return SeriesCount() > 0;
}

void family::WriteText(std::string* out) const {
  std::vector<std::pair<std::vector<std::string>, std::shared_ptr<series>>> all;
  {
    // Copies the shared pointers only. Values are read and formatted after the lock is released,
    // so With is not held up meanwhile.
    std::lock_guard lock(mu_);
    if (series_.empty()) return;
    all.assign(series_.begin(), series_.end());
  }
  const std::string& name = opts_.name;
  out->append("# HELP ").append(name).push_back(' ');
  AppendEscaped(out, opts_.help, false);
  out->append("\n# TYPE ").append(name).push_back(' ');
  out->append(TypeName(opts_.type)).push_back('\n');
  const std::vector<std::string>& names = opts_.labelNames;
  std::vector<double> qs;
  std::vector<std::string> qtexts;
  // Quantiles and bounds are turned into text once here and reused for each series.
  for (const auto& o : opts_.objectives) {
    qs.push_back(o.first);
    qtexts.push_back(NumberText(o.first));
  }
  std::vector<std::string> letexts;
  for (double b : opts_.bounds) letexts.push_back(NumberText(b));
  std::vector<double> values;
  std::vector<uint64_t> buckets;
  for (const auto& entry : all) {
    const std::vector<std::string>& lv = entry.first;
    series* s = entry.second.get();
    switch (opts_.type) {
      case familyType::kCounter:
      case familyType::kGauge:
        AppendSample(out, name, "", names, lv, "", "", static_cast<valueSeries*>(s)->Get());
        break;
      case familyType::kSummary: {
        double sum = 0;
        uint64_t count = 0;
        static_cast<summarySeries*>(s)->Read(qs, &values, &sum, &count);
        for (size_t i = 0; i < qs.size(); ++i) {
          AppendSample(out, name, "", names, lv, "quantile", qtexts[i], values[i]);
        }
        AppendSample(out, name, "_sum", names, lv, "", "", sum);
        AppendSample(out, name, "_count", names, lv, "", "", static_cast<double>(count));
        break;
      }
      case familyType::kHistogram: {
        double sum = 0;
        uint64_t count = 0;
        static_cast<histogramSeries*>(s)->Read(&buckets, &sum, &count);
        for (size_t i = 0; i < buckets.size(); ++i) {
          AppendSample(out, name, "_bucket", names, lv, "le", letexts[i],
                       static_cast<double>(buckets[i]));
        }
        // Uses the count from the same Read as the buckets, so "+Inf" equals _count and includes
        // values above the last bound.
        AppendSample(out, name, "_bucket", names, lv, "le", "+Inf", static_cast<double>(count));
        AppendSample(out, name, "_sum", names, lv, "", "", sum);
        AppendSample(out, name, "_count", names, lv, "", "", static_cast<double>(count));
        break;
      }
    }
  }
}

Result<std::shared_ptr<family>> registry::Register(familyOpts opts) {
  if (!ValidMetricName(opts.name)) {
    return Error(vt::core::Sprintf("%q is not a valid metric name", opts.name));
  }
  for (const std::string& l : opts.labelNames) {
    if (!ValidLabelName(l)) return Error(vt::core::Sprintf("%q is not a valid label name", l));
    if (opts.type == familyType::kSummary && l == "quantile") {
      return Error("\"quantile\" is not allowed as label name in summaries");
    }
    if (opts.type == familyType::kHistogram && l == "le") {
      return Error("\"le\" is not allowed as label name in histograms");
    }
  }
  for (size_t i = 1; i < opts.bounds.size(); ++i) {
    // Negated so that equal bounds fail, and NaN beside another bound too, as comparing with NaN
    // is false.
    if (!(opts.bounds[i - 1] < opts.bounds[i])) {
      return Error("histogram buckets must be in increasing order");
    }
  }
  std::lock_guard lock(mu_);
  // Families and collectors share one set of names.
  if (families_.contains(opts.name) || collectors_.contains(opts.name)) {
    return Error(vt::core::Sprintf(
        "a metric named %q is already registered, with another kind or help text", opts.name));
  }
  // Copied first, because opts is moved into the family before the name serves as key.
  std::string name = opts.name;
  auto f = std::make_shared<family>(std::move(opts), clock_);
  families_.emplace(std::move(name), f);
  return f;
}

// emplace keeps the collector already stored under a name and drops the new one.
void registry::AddCollector(std::string name, collector c) {
  std::lock_guard lock(mu_);
  collectors_.emplace(std::move(name), std::move(c));
}

std::string registry::Gather() const {
  std::vector<std::pair<std::string, std::shared_ptr<family>>> fams;
  std::vector<std::pair<std::string, collector>> cols;
  {
    // Copied so that collectors run without the lock and may themselves call the registry.
    std::lock_guard lock(mu_);
    fams.assign(families_.begin(), families_.end());
    cols.assign(collectors_.begin(), collectors_.end());
  }
  std::string out;
  size_t fi = 0, ci = 0;
  while (fi < fams.size() || ci < cols.size()) {
    // Merges two sorted lists: families a, d and collector b come out as a, b, d. A family goes
    // next when no collector is left or its name is smaller.
    if (ci == cols.size() || (fi < fams.size() && fams[fi].first < cols[ci].first)) {
      fams[fi++].second->WriteText(&out);
    } else {
      cols[ci++].second(&out);
    }
  }
  return out;
}

std::string registry::FamilyWithLabel(const std::string& name) const {
  std::lock_guard lock(mu_);
  for (const auto& entry : families_) {
    if (entry.second->HasLabel(name)) return entry.first;
  }
  return "";
}

void WriteProcessMetrics(std::string* out) {
  // Built on the first call and kept; initialisation of a local static runs once even with
  // concurrent callers.
  static const auto reg = [] {
    auto r = std::make_shared<vt::instrumentation::prom::Registry>();
    (void)r->Register(std::make_shared<vt::instrumentation::prom::ProcessCollector>());
    return r;
  }();
  vt::core::Result<std::string> text = vt::instrumentation::prom::ExpositionText(*reg);
  // On failure *out stays as it was.
  if (text.ok()) out->append(*text);
}

}  // namespace morva::impl::prometheus
