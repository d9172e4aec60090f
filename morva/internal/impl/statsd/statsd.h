#pragma once

// The `statsd` metrics exporter: every update becomes one StatsD line at once, sent over UDP.
//
// Lines: counters "name:N|c" (nothing for 0), gauges "name:V|g" (a negative V is sent as
// "name:0|g" and then "name:V|g", since a signed gauge value means a change), timings
// "name:MS|ms" in milliseconds, with up to six decimals (durations arrive in nanoseconds).
// Tags follow the name as ",k=v,..." in the InfluxDB style (also `none`), or the type as
// "|#k:v,..." in the DogStatsD style. Label values come from messages, so every character of a
// tag that the protocol gives a meaning (line breaks, ",", ":", "|", "#", "=", blanks and other
// control characters) becomes "_".
//
// Lines gather into datagrams of at most 1432 bytes, one line never split; a datagram is sent
// when the next line would not fit, and what has gathered every `flush_period` and at close. At
// most 10 datagrams wait to be sent; more are dropped and counted, and the count of a minute is
// logged as "[STATSD] %d packets lost (overflow)". Sending never blocks the caller.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/public/service/metrics_exporter.h"
#include "morva/public/service/resources.h"

namespace morva::impl::statsd {

inline constexpr size_t kMaxDatagramBytes = 1432;
inline constexpr size_t kMaxQueuedDatagrams = 10;

enum class tagFormat { kInflux, kDatadog };

docs::ComponentSpec StatsdMetricsSpec();

vt::core::Result<std::shared_ptr<pub::service::MetricsExporter>> newStatsdFromParsed(
    const docs::ParsedConfig& conf, pub::service::Logger log);

// One line without its line break; "" when the update sends nothing. `type` is "c", "g" or
// "ms" and `value` its text.
std::string FormatLine(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& tags,
                       tagFormat format, std::string_view value, std::string_view type);
// A tag name or value with the protocol's characters replaced.
std::string SanitiseTag(std::string_view s);
// Nanoseconds as milliseconds: 1500000 gives "1.5".
std::string Milliseconds(int64_t ns);

}  // namespace morva::impl::statsd
