#pragma once

// The processors that watch messages and change nothing: `log` prints one log event per message,
// its text interpolated and its fields from a mapping and from interpolated strings; `metric`
// updates one counter, gauge or timer per message, labelled with values interpolated from the
// message. Failures cost only that message's event or update and are logged; the batch always
// passes on as it came.
//
// Label values come from messages, so `metric` keeps at most kMaxMetricSeries series: an update
// of a further label combination does nothing, counts one on "metric_series_dropped" and, the
// first time, logs a warning.

#include <cstddef>
#include <map>
#include <string>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"

namespace morva::impl::pure {

inline constexpr size_t kMaxMetricSeries = 1000;

docs::ComponentSpec LogProcessorSpec();
docs::ComponentSpec MetricProcessorSpec();

// The `log` processor, wrapped with the standard processor metrics and spans under "log".
vt::core::Result<component::processor::V1Ptr> NewLogProcessor(const docs::ParsedConfig& conf,
                                                              bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> newLogProcessor(
    const std::string& message, const std::string& level, const std::string& fields_mapping,
    const std::map<std::string, std::string>& fields, bundle::NewManagementPtr mgr);

// The `metric` processor, unwrapped: it counts no processor metrics and opens no spans.
vt::core::Result<component::processor::V1Ptr> NewMetricProcessor(const docs::ParsedConfig& conf,
                                                                 bundle::NewManagementPtr mgr);
vt::core::Result<component::processor::V1Ptr> newMetricProcessor(
    const std::string& type, const std::string& name, const std::string& value,
    const std::map<std::string, std::string>& labels, bundle::NewManagementPtr mgr,
    size_t max_series = kMaxMetricSeries);

}  // namespace morva::impl::pure
