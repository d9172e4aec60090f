#pragma once

// The `aws_cloudwatch` metrics exporter: observations are gathered per series in memory and
// sent every `flush_period` with PutMetricData, 20 series per call. A counter sends the sum of
// the period, a gauge or timer (in microseconds) the distinct values of the period with their
// counts, at most 150 of them. Label values become dimensions (at most 10).

#include "morva/public/service/config.h"
#include "morva/public/service/environment.h"
#include "pkg/core/clock.h"
#include "pkg/core/result.h"

namespace morva::impl::aws {

pub::service::ConfigSpec cloudWatchExporterSpec();

// Flushes and their pauses run on `clock`, which must outlive the environment.
vt::core::Error RegisterCloudWatchExporter(pub::service::Environment& env,
                                           vt::core::Clock& clock = vt::core::SystemClock());

}  // namespace morva::impl::aws
