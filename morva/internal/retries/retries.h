#pragma once

// The retry fields output connectors share: `max_retries` and a `backoff` object, and the
// constructor of exponential back-offs they configure.

#include <functional>
#include <memory>
#include <string>

#include "morva/internal/docs/field_spec.h"
#include "morva/internal/docs/parsed_config.h"
#include "pkg/core/result.h"
#include "pkg/xretry/exponential.h"

namespace morva::retries {

// `max_retries` and `backoff` (initial_interval, max_interval, max_elapsed_time), both advanced,
// with the caller's defaults (durations as text, e.g. "1s").
docs::FieldSpecs CommonRetryBackOffFields(int64_t max_retries, std::string initial_interval,
                                          std::string max_interval, std::string max_elapsed_time);

// A new back-off at every call.
using BackOffCtor = std::function<std::unique_ptr<vt::xretry::BackOff>()>;

// Reads the fields; a zero max_elapsed_time means no limit, max_retries above 0 limits the waits.
vt::core::Result<BackOffCtor> CommonRetryBackOffCtorFromParsed(
    const docs::ParsedConfig& conf, vt::core::Clock& clock = vt::core::SystemClock());

// The field as a duration; an empty string is zero.
vt::core::Result<vt::core::Duration> fieldDurationOrEmptyStr(const docs::ParsedConfig& conf,
                                                             const docs::Path& path);

}  // namespace morva::retries
