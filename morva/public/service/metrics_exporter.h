#pragma once

// Metrics exporters written as plug-ins: where a stream's counters, gauges and timers go. The
// framework asks the exporter for a constructor per metric name and label names, and calls it
// with label values whenever a component needs the metric for them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/xhttp/server.h"

namespace morva::pub::service {

// Metric operations may be called from any task at once.
class MetricsExporterCounter {
 public:
  virtual ~MetricsExporterCounter() = default;
  virtual void Incr(int64_t count) = 0;
};
// A counter that also counts fractions; without it a fraction is truncated toward zero.
class MetricsExporterFloatCounter : public MetricsExporterCounter {
 public:
  virtual void IncrFloat64(double count) = 0;
};

class MetricsExporterGauge {
 public:
  virtual ~MetricsExporterGauge() = default;
  virtual void Set(int64_t value) = 0;
};
class MetricsExporterFloatGauge : public MetricsExporterGauge {
 public:
  virtual void SetFloat64(double value) = 0;
};

class MetricsExporterTimer {
 public:
  virtual ~MetricsExporterTimer() = default;
  virtual void Timing(int64_t delta_ns) = 0;
};

// Each takes the label values, in the order of the label names the constructor was made for.
using MetricsExporterCounterCtor =
    std::function<std::shared_ptr<MetricsExporterCounter>(const std::vector<std::string>&)>;
using MetricsExporterGaugeCtor =
    std::function<std::shared_ptr<MetricsExporterGauge>(const std::vector<std::string>&)>;
using MetricsExporterTimerCtor =
    std::function<std::shared_ptr<MetricsExporterTimer>(const std::vector<std::string>&)>;

class MetricsExporter {
 public:
  virtual ~MetricsExporter() = default;
  virtual MetricsExporterCounterCtor NewCounterCtor(const std::string& name,
                                                    const std::vector<std::string>& labels) = 0;
  virtual MetricsExporterGaugeCtor NewGaugeCtor(const std::string& name,
                                                const std::vector<std::string>& labels) = 0;
  virtual MetricsExporterTimerCtor NewTimerCtor(const std::string& name,
                                                const std::vector<std::string>& labels) = 0;
  // The handler serving the metrics on the stream's HTTP API, if the exporter has one.
  virtual std::optional<vt::xhttp::Handler> HandlerFunc() { return std::nullopt; }
  // Called once, as the stream stops, with a context that never ends. It runs on the stopping
  // task, as the runtime's own exporters close, so it flushes without waiting long.
  virtual vt::core::Error Close(vt::core::Context ctx) = 0;
};

}  // namespace morva::pub::service
