#pragma once

#include <string>
#include <vector>

#include "pkg/core/result.h"
#include "pkg/instrumentation/prom/metric.h"
#include "pkg/instrumentation/prom/registry.h"

namespace vt::instrumentation::prom {

// The content type of the text exposition format 0.0.4.
inline constexpr const char* kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// The families in the text exposition format 0.0.4.
std::string WriteTextFormat(const std::vector<MetricFamily>& families);

// Gathers the registry and writes it in the text format.
core::Result<std::string> ExpositionText(const Registry& reg);

// A float as the format writes it: the shortest digits that read back to the same value, in
// exponent form when the decimal exponent is below -4 or at least 6 (1e+06, 1.024e+06), and
// "+Inf", "-Inf", "NaN".
std::string FormatFloat(double v);

}  // namespace vt::instrumentation::prom
