/*
 * Lets a plug-in metrics exporter serve as the runtime's own metrics type. NewAirGapMetrics wraps
 * the exporter; asking for a metric family gets a constructor from it for that name and those
 * label names, and With calls the constructor with label values and wraps the metric it returns.
 * Updates then go straight through the wrapper to the plug-in's object. Only the gauge wrapper
 * keeps a value of its own, because it has to turn steps into absolute settings.
 */
#include "morva/public/service/metrics_exporter.h"

#include <atomic>
#include <utility>

#include "morva/internal/component/metrics/http_handler.h"
#include "morva/public/service/adapters_impl.h"

namespace morva::pub::service {

namespace {

namespace metrics = component::metrics;

// Fractions are dropped toward zero where the exporter cannot take them.
int64_t Truncated(double f) { return static_cast<int64_t>(f); }

// Passes whole counts on unchanged and gives fractions to the float interface when the plug-in's
// counter has one. Otherwise each call is cut on its own: 2.7 counts as 2, and 0.4 counts as 0
// however often it is repeated.
class AirGapCounter final : public metrics::StatCounter {
 public:
  explicit AirGapCounter(std::shared_ptr<MetricsExporterCounter> c) : c_(std::move(c)) {}
  void Incr(int64_t n) override { c_->Incr(n); }
  void IncrFloat64(double f) override {
    // The object's own type decides, so a plug-in opts in just by deriving from the float class.
    if (auto* fc = dynamic_cast<MetricsExporterFloatCounter*>(c_.get())) {
      fc->IncrFloat64(f);
    } else {
      c_->Incr(Truncated(f));
    }
  }

 private:
  std::shared_ptr<MetricsExporterCounter> c_;
};

class AirGapTiming final : public metrics::StatTimer {
 public:
  explicit AirGapTiming(std::shared_ptr<MetricsExporterTimer> t) : t_(std::move(t)) {}
  void Timing(int64_t ns) override { t_->Timing(ns); }

 private:
  std::shared_ptr<MetricsExporterTimer> t_;
};

// Keeps the gauge's value itself, since the exporter's gauges are only ever set: every step is
// one atomic operation, whose result is what the exporter is told.
class AirGapGauge final : public metrics::StatGauge {
 public:
  explicit AirGapGauge(std::shared_ptr<MetricsExporterGauge> g) : g_(std::move(g)) {}
  // A set orders nothing else, so it is a plain store (a sequentially consistent one would
  // drain the store buffer on every set); a step stays one atomic read-modify-write.
  void Set(int64_t n) override {
    v_.store(n, std::memory_order_relaxed);
    g_->Set(n);
  }
  // The kept value is the whole part even when the exporter takes the fraction: after 2.5 it is 2,
  // and a following Incr(1) sends 3.
  void SetFloat64(double f) override {
    v_.store(Truncated(f), std::memory_order_relaxed);
    if (auto* fg = dynamic_cast<MetricsExporterFloatGauge*>(g_.get())) {
      fg->SetFloat64(f);
    } else {
      g_->Set(Truncated(f));
    }
  }
  // fetch_add returns the value from before the step, so n is added once more to get the result:
  // from 5, Incr(3) stores 8 and sends 8. Reading v_ again instead could pick up another task's
  // step.
  void Incr(int64_t n) override { g_->Set(v_.fetch_add(n) + n); }
  void IncrFloat64(double f) override { Incr(Truncated(f)); }
  void Decr(int64_t n) override { g_->Set(v_.fetch_sub(n) - n); }
  void DecrFloat64(double f) override { Decr(Truncated(f)); }

 private:
  std::atomic<int64_t> v_{0};
  std::shared_ptr<MetricsExporterGauge> g_;
};

// Each With asks the exporter's constructor again: nothing is cached here.
class AirGapCounterVec final : public metrics::StatCounterVec {
 public:
  explicit AirGapCounterVec(MetricsExporterCounterCtor ctor) : ctor_(std::move(ctor)) {}
  metrics::StatCounterPtr With(const std::vector<std::string>& values) const override {
    return std::make_shared<AirGapCounter>(ctor_(values));
  }

 private:
  MetricsExporterCounterCtor ctor_;
};

class AirGapTimingVec final : public metrics::StatTimerVec {
 public:
  explicit AirGapTimingVec(MetricsExporterTimerCtor ctor) : ctor_(std::move(ctor)) {}
  metrics::StatTimerPtr With(const std::vector<std::string>& values) const override {
    return std::make_shared<AirGapTiming>(ctor_(values));
  }

 private:
  MetricsExporterTimerCtor ctor_;
};

// Every gauge made here starts its kept value at 0, so whoever steps a gauge has to hold on to it:
// a second With for the same labels does not carry on from the first.
class AirGapGaugeVec final : public metrics::StatGaugeVec {
 public:
  explicit AirGapGaugeVec(MetricsExporterGaugeCtor ctor) : ctor_(std::move(ctor)) {}
  metrics::StatGaugePtr With(const std::vector<std::string>& values) const override {
    return std::make_shared<AirGapGauge>(ctor_(values));
  }

 private:
  MetricsExporterGaugeCtor ctor_;
};

// Shares ownership of the exporter, while the metrics handed out hold only their own plug-in
// objects and not this one.
class AirGapMetrics final : public metrics::Type {
 public:
  explicit AirGapMetrics(std::shared_ptr<MetricsExporter> e) : e_(std::move(e)) {}

  vt::core::Error Close() override { return e_->Close(vt::core::Context()); }
  // A metric without labels is a family with no label names, asked for with no values. The
  // exporter therefore needs just one way to make counters, and the gauge and timer getters work
  // alike.
  metrics::StatCounterPtr GetCounter(const std::string& path) override {
    return GetCounterVec(path, {})->With({});
  }
  metrics::StatCounterVecPtr GetCounterVec(const std::string& path,
                                           const metrics::Labels& names) override {
    return std::make_shared<AirGapCounterVec>(e_->NewCounterCtor(path, names));
  }
  metrics::StatGaugePtr GetGauge(const std::string& path) override {
    return GetGaugeVec(path, {})->With({});
  }
  metrics::StatGaugeVecPtr GetGaugeVec(const std::string& path,
                                       const metrics::Labels& names) override {
    return std::make_shared<AirGapGaugeVec>(e_->NewGaugeCtor(path, names));
  }
  metrics::StatTimerPtr GetTimer(const std::string& path) override {
    return GetTimerVec(path, {})->With({});
  }
  metrics::StatTimerVecPtr GetTimerVec(const std::string& path,
                                       const metrics::Labels& names) override {
    return std::make_shared<AirGapTimingVec>(e_->NewTimerCtor(path, names));
  }
  metrics::HTTPHandlerPtr HandlerFunc() override {
    std::optional<vt::xhttp::Handler> h = e_->HandlerFunc();
    // A null pointer stands for "no handler", so the caller has to check for it before use.
    if (!h) return nullptr;
    return std::make_shared<const metrics::HTTPHandler>(metrics::HTTPHandler{std::move(*h)});
  }

 private:
  std::shared_ptr<MetricsExporter> e_;
};

}  // namespace

metrics::TypePtr NewAirGapMetrics(std::shared_ptr<MetricsExporter> e) {
  return std::make_shared<AirGapMetrics>(std::move(e));
}

}  // namespace morva::pub::service
