#pragma once

// The `prometheus` metrics exporter: the metrics of one stream in a registry of its own, served
// for scraping at "/metrics" and "/stats" of the stream's HTTP API (the text format, gzip when
// the scraper accepts it), pushed to a Pushgateway
// (every `push_interval` and once more when the stream closes) and written to a file when it
// closes.
//
// Counters, gauges and timers are families created once per name and kind; timers are
// summaries of nanoseconds or, with `use_histogram_timing`, histograms of seconds. A name that
// is not a valid metric name, a family asked for again with another number of label names, and
// whatever else the registry refuses are logged and counted nowhere.
//
// Pushes send the text exposition with PUT to <push_url>/metrics/job/<push_job_name> and end
// after a deadline (10 s), so a gateway that never answers cannot hold up the stream's stop.
// The file is replaced as a whole: written to a temporary file beside it, synced, given mode
// 0644 and renamed onto the path.

#include <memory>
#include <string>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/metrics_exporter.h"
#include "morva/public/service/resources.h"
#include "pkg/core/clock.h"

namespace morva::impl::prometheus {

inline constexpr vt::core::Duration kPushTimeout = std::chrono::seconds(10);

docs::ComponentSpec PrometheusMetricsSpec();

struct exporterOpts {
  vt::core::Duration pushTimeout = kPushTimeout;
  vt::core::Clock* clock = &vt::core::SystemClock();
};

vt::core::Result<std::shared_ptr<pub::service::MetricsExporter>> FromParsed(
    const docs::ParsedConfig& conf, pub::service::Logger log, exporterOpts opts = {});

// The text exposition of everything the exporter holds (benchmarks and tests).
std::string Exposition(pub::service::MetricsExporter& e);

}  // namespace morva::impl::prometheus
