#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace vt::core {

using Duration = std::chrono::nanoseconds;
using WallTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// Go's Duration.String: "1h2m3.5s", "250ms", "1.5µs", "0s".
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: a signed sequence of decimal numbers with units ns, us (µs), ms, s,
// m, h, e.g. "300ms", "-1.5h", "2h45m". "0" alone is allowed.
Result<Duration> ParseDuration(std::string_view text);

// RFC 3339 with nanoseconds as Go's time.RFC3339Nano writes it (trailing zeros of the fraction
// removed), in UTC: "2024-05-01T10:00:00.5Z".
std::string FormatRFC3339Nano(WallTime t);
// RFC 3339 with an optional fraction and a "Z" or "±hh:mm" offset.
Result<WallTime> ParseRFC3339(std::string_view text);

// Go's strconv.ParseBool: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

}  // namespace vt::core
