#pragma once

// The `json_api` metrics exporter: every metric kept in memory, served as one JSON object at
// "/metrics" and "/stats" of the stream's HTTP API. Counters and gauges stand under their
// labelled paths as integers; timers as objects of their 0.5, 0.9 and 0.99 percentiles in
// nanoseconds, over the timer's bounded, recency-weighted sample, so memory stays fixed however
// long the stream runs. Nothing is ever reset.

#include <memory>
#include <string>

#include "morva/internal/component/metrics/local.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/metrics_exporter.h"

namespace morva::impl::io {

docs::ComponentSpec JSONAPIMetricsSpec();

// Reads nothing and cannot fail.
std::shared_ptr<pub::service::MetricsExporter> NewJSONAPIMetrics(
    std::shared_ptr<component::metrics::Local> local = component::metrics::NewLocal());

// The document of the aggregator's values (see above), compact, with '<', '>' and '&' escaped.
vt::core::Result<std::string> JSONAPIDocument(component::metrics::Local& local);

}  // namespace morva::impl::io
