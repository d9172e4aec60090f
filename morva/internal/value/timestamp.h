#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace morva::value {

class TimeZone;

// The zone a timestamp is shown in. UTC, a fixed offset east of UTC, the process's local zone
// (its offset looked up with localtime_r at each instant) or a named zone of the tz database
// (LocateTimeZone). Zones decide only how an instant is written, never which instant it is.
class Zone {
 public:
  enum class Kind : uint8_t { kUTC, kFixed, kLocal, kNamed };

  Zone() = default;  // UTC
  static Zone UTC() { return Zone(); }
  static Zone Local();
  // seconds east of UTC
  static Zone Fixed(int32_t offset_seconds);
  // A zone of the tz database such as "Europe/Berlin"; an error names unknown zones.
  static vt::core::Result<Zone> Named(std::string_view name);

  Kind kind() const { return kind_; }
  // The offset east of UTC in force at the given Unix second.
  int32_t OffsetAt(int64_t unix_seconds) const;
  // "UTC", "Local", "+01:00" or the tz name.
  std::string Name() const;
  // The tz entry of a named zone, else null.
  const TimeZone* named() const { return kind_ == Kind::kNamed ? detail_.tz : nullptr; }

  friend bool operator==(const Zone& a, const Zone& b);

 private:
  friend class Timestamp;
  // A fixed zone keeps its offset, a named one its tz entry (which lives as long as the process).
  union Detail {
    int32_t offset;
    const TimeZone* tz;
  };
  Zone(Kind kind, Detail detail) : kind_(kind), detail_(detail) {}

  Kind kind_ = Kind::kUTC;
  Detail detail_{.tz = nullptr};
};

// An instant (seconds and nanoseconds since 1970-01-01T00:00:00Z, over the whole int64 range of
// seconds) with the zone it is shown in.
class Timestamp {
 public:
  Timestamp() = default;
  // nanos may lie outside [0, 1e9); it is carried into the seconds.
  static Timestamp FromUnix(int64_t seconds, int64_t nanos, Zone zone = Zone());

  int64_t unix_seconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }  // always in [0, 1e9)
  Zone zone() const { return Zone(zone_kind_, zone_detail_); }
  Timestamp In(Zone zone) const { return FromUnix(seconds_, nanos_, zone); }

  // RFC 3339 with up to nine fraction digits, trailing zeros dropped: "2024-05-01T10:00:00.5Z",
  // "2024-05-01T12:00:00+02:00" ("Z" for every zero offset). Years beyond 9999 are written with
  // all their digits, years before 0 with a minus sign.
  std::string FormatRFC3339Nano() const;
  void AppendRFC3339Nano(std::string* out) const;
  // Whether the year lies within 0..9999, the range RFC 3339 can write.
  bool InRFC3339Range() const;

  // Parses "2006-01-02T15:04:05.999999999Z07:00": an optional fraction of any length (cut at
  // nine digits), then "Z" (UTC) or a ±hh:mm offset (a fixed zone).
  static vt::core::Result<Timestamp> ParseRFC3339(std::string_view text);

  // Same instant and same zone.
  friend bool operator==(const Timestamp& a, const Timestamp& b);

 private:
  // The zone's fields are held apart so that a timestamp packs into 24 bytes.
  int64_t seconds_ = 0;
  int32_t nanos_ = 0;
  Zone::Kind zone_kind_ = Zone::Kind::kUTC;
  Zone::Detail zone_detail_{.tz = nullptr};
};

static_assert(sizeof(Timestamp) == 24);

// Proleptic Gregorian calendar arithmetic on days since 1970-01-01, over the whole int64 range
// of days that seconds can reach.
struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};
CivilDate CivilFromDays(int64_t days);
// Months outside 1..12 carry into the year and days outside the month into the next or previous
// months, so that calendar arithmetic can add to a field and normalise afterwards.
int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day);
bool IsLeapYear(int64_t year);
int DaysInMonth(int64_t year, int month);
// Division rounding towards negative infinity.
int64_t FloorDiv(int64_t a, int64_t b);

}  // namespace morva::value
