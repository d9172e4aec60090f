#pragma once

// The `parse_log` processor: each message's raw bytes parsed as an RFC 5424 or RFC 3164 syslog
// line and replaced by a document of the parts the line carries. A line that does not parse
// passes on unchanged and flagged with the parser's error.

#include <optional>
#include <string>
#include <string_view>

#include "morva/internal/bundle/management.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/docs/component.h"
#include "morva/internal/docs/parsed_config.h"
#include "morva/internal/value/timestamp.h"
#include "morva/internal/value/value.h"
#include "pkg/core/clock.h"

namespace morva::impl::pure {

docs::ComponentSpec ParseLogProcessorSpec();

// The document of an RFC 5424 line: message, timestamp, facility, severity, priority, version,
// hostname, procid, appname, msgid and structureddata, each only when the line carries it.
vt::core::Result<value::Value> ParseRFC5424(std::string_view line);

struct RFC3164Options {
  bool allow_rfc3339 = true;
  std::optional<int> year;          // a traditional timestamp's year; year 0 when none
  std::optional<value::Zone> zone;  // the zone a traditional timestamp is written in
};
// The document of an RFC 3164 line: message, timestamp, facility, severity, priority, hostname,
// procid and appname, each only when the line carries it. A traditional timestamp is read as UTC.
vt::core::Result<value::Value> ParseRFC3164(std::string_view line, const RFC3164Options& opts);

// `default_year: current` is the year of the clock's wall time (UTC) when each message is
// parsed, so a long-running stream turns over at New Year.
vt::core::Result<component::processor::V1Ptr> NewParseLogProcessor(
    const docs::ParsedConfig& conf, const bundle::NewManagementPtr& mgr, vt::core::Clock& clock);

}  // namespace morva::impl::pure
