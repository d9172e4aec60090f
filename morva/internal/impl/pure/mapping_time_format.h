#pragma once

// The two layout notations of the timestamp methods: the reference-time layouts, written as the
// moment Mon Jan 2 15:04:05 -0700 MST 2006 would look, and strftime/strptime directives.

#include <cstdint>
#include <string>
#include <string_view>

#include "morva/internal/value/timestamp.h"
#include "pkg/core/result.h"

namespace morva::impl::pure::timefmt {

// The broken-down wall clock of a timestamp in its own zone.
struct Civil {
  int64_t year = 0;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int weekday = 0;  // 0 Sunday
  int yday = 1;     // 1-366
  int32_t offset = 0;
  std::string abbrev;  // empty for a zone without abbreviations (a fixed offset)
};
Civil Breakdown(const value::Timestamp& t);
// Days since 1970-01-01 of a proleptic Gregorian date; month and day may lie outside their
// ranges and are carried as a calendar would (month 13 is January of the next year, day 0 the
// last of the month before).
using value::DaysFromCivil;
// The instant that shows this wall clock in zone, as a timestamp in that zone.
value::Timestamp FromWallClock(int64_t days, int64_t second_of_day, int32_t nanos,
                               const value::Zone& zone);

// "UTC" and "" are UTC, "Local" the local zone, else a name of the tz database.
vt::core::Result<value::Zone> ResolveZone(std::string_view name);

std::string FormatLayout(const value::Timestamp& t, std::string_view layout);
vt::core::Result<value::Timestamp> ParseLayout(std::string_view layout, std::string_view text);

// The 64-byte working buffer grows as needed.
std::string Strftime(const value::Timestamp& t, std::string_view format);
vt::core::Result<value::Timestamp> Strptime(std::string_view format, std::string_view text);

}  // namespace morva::impl::pure::timefmt
