#pragma once

// The `logger` exporter and the base it shares with `json_api`: every counter, gauge and timer
// is a cell of one in-memory aggregator, keyed by its labelled path. Counters and gauges of one
// path share a cell. `logger` prints every cell as one log record when it closes and, with
// `push_interval`, on that period; with `flush_metrics` each print resets what it printed.

#include <memory>
#include <string>
#include <vector>

#include "morva/internal/component/metrics/local.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/metrics_exporter.h"
#include "morva/public/service/resources.h"

namespace morva::impl::pure {

// The family constructors over an aggregator; HandlerFunc and Close are the subclass's.
class localExporter : public pub::service::MetricsExporter {
 public:
  explicit localExporter(std::shared_ptr<component::metrics::Local> local)
      : local_(std::move(local)) {}

  pub::service::MetricsExporterCounterCtor NewCounterCtor(
      const std::string& name, const std::vector<std::string>& labels) override;
  pub::service::MetricsExporterGaugeCtor NewGaugeCtor(
      const std::string& name, const std::vector<std::string>& labels) override;
  pub::service::MetricsExporterTimerCtor NewTimerCtor(
      const std::string& name, const std::vector<std::string>& labels) override;

  const std::shared_ptr<component::metrics::Local>& local() const { return local_; }

 protected:
  std::shared_ptr<component::metrics::Local> local_;
};

docs::ComponentSpec LoggerMetricsSpec();

// Reads `push_interval` and `flush_metrics`; starts the print loop when the interval is set.
vt::core::Result<std::shared_ptr<pub::service::MetricsExporter>> newLoggerFromParsed(
    const docs::ParsedConfig& conf, pub::service::Logger log);

// Prints every cell of the aggregator: "Counter metric" records with `name` and `value`, then
// "Timing metric" records with `name`, `p50`, `p90` and `p99`. A labelled cell's record carries
// one field per label, named by the label, beside these fixed fields (which win a clash).
void PublishLocalMetrics(component::metrics::Local& local, const pub::service::Logger& log,
                         bool flush);

}  // namespace morva::impl::pure
