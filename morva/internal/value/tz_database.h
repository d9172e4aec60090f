#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/core/result.h"

namespace morva::value {

// The offset and abbreviation in force at an instant.
struct ZoneInfo {
  int32_t offset = 0;  // seconds east of UTC
  bool dst = false;
  std::string_view abbrev;
};

// A rule of the POSIX TZ form ("CET-1CEST,M3.5.0,M10.5.0/3") that a zone file ends with, for the
// instants after its last listed transition.
struct PosixRule {
  struct Local {
    int32_t offset = 0;  // seconds east of UTC
    std::string abbrev;
  };
  // The day a change of offset happens in a year and its local time of day.
  struct Change {
    enum class Kind : uint8_t { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay };
    Kind kind = Kind::kMonthWeekDay;
    int day = 0;    // 1-365 (Jn), 0-365 (n) or the weekday 0-6, Sunday first (Mm.w.d)
    int month = 0;  // 1-12
    int week = 0;   // 1-5, 5 the last in its month
    int32_t time = 7200;
  };
  Local std;
  bool has_dst = false;
  Local dst;
  Change start, end;

  ZoneInfo At(int64_t unix_seconds) const;
};

// Reads the POSIX TZ text of a zone file's footer.
vt::core::Result<PosixRule> ParsePosixRule(std::string_view text);

// One zone of the tz database, read from its compiled (TZif) file.
class TimeZone {
 public:
  // A TZif file of version 1 to 4; every count is checked against the bytes that hold it.
  static vt::core::Result<std::unique_ptr<TimeZone>> Parse(std::string name, std::string_view data);

  const std::string& name() const { return name_; }
  ZoneInfo At(int64_t unix_seconds) const;

 private:
  struct Type {
    int32_t offset;
    bool dst;
    uint8_t abbrev;  // index into abbrevs_
  };
  std::string name_;
  std::vector<int64_t> transitions_;
  std::vector<uint8_t> type_of_;  // per transition
  std::vector<Type> types_;
  std::string abbrevs_;
  bool has_rule_ = false;
  PosixRule rule_;
};

// The zone of that name, read once and kept for the life of the process. Zone files come from
// the directory TZDIR names (/usr/share/zoneinfo when it is unset); a zone not found there, or
// every zone when TZDIR is set and empty, comes from the copy of the database built into the
// program. Names are relative paths of letters, digits and "_+-./" without "." or ".." parts.
vt::core::Result<const TimeZone*> LocateTimeZone(std::string_view name);

// The same from one source only, uncached: the directory (empty for the built-in copy).
vt::core::Result<std::unique_ptr<TimeZone>> LoadTimeZone(std::string_view name,
                                                         const std::string& dir);

// The names of the zones in the built-in copy, links included.
std::vector<std::string> BuiltInTimeZoneNames();

}  // namespace morva::value
