/*
 * Converts between instants, their RFC 3339 text and calendar dates, and finds the offset of a
 * time zone at an instant. A Timestamp holds Unix seconds, nanoseconds from 0 to 999,999,999 and a
 * zone; the zone affects how the instant is written and compared, not the seconds stored. Writing
 * asks the zone for its offset, shifts the seconds and splits them through CivilFromDays. Parsing
 * goes the other way, through DaysFromCivil, and takes the offset off before FromUnix builds the
 * result.
 */
#include "morva/internal/value/timestamp.h"

#include <algorithm>
#include <charconv>
#include <ctime>

#include "morva/internal/value/tz_database.h"
#include "pkg/core/sprintf.h"

namespace morva::value {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Zone lookups stay within the years the tz library computes with (about ±32,000 years).
constexpr int64_t kZoneLookupLimit = 1'000'000'000'000;

// Pads with zeros to at least `width`; longer numbers are written in full. Callers pass a
// magnitude and write any sign first, since a minus in v would land after the zeros.
void AppendDigits(std::string* out, int64_t v, int width) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof(buf), v);
  for (int pad = width - static_cast<int>(r.ptr - buf); pad > 0; --pad) out->push_back('0');
  out->append(buf, r.ptr);
}

// The civil fields of an instant shifted by an offset, computed in 128 bits so that the shift
// cannot overflow at the ends of the range.
struct LocalTime {
  CivilDate date;
  int hour, minute, second;
};

LocalTime ToLocal(int64_t unix_seconds, int32_t offset) {
  const __int128 local = static_cast<__int128>(unix_seconds) + offset;
  __int128 days = local / kSecondsPerDay;
  __int128 rem = local % kSecondsPerDay;
  // Division truncates toward zero, so times before 1970 need a step back: second -1 becomes day
  // -1 with remainder 86399, that is 23:59:59 on the day before.
  if (rem < 0) {
    rem += kSecondsPerDay;
    --days;
  }
  const int s = static_cast<int>(rem);
  return LocalTime{CivilFromDays(static_cast<int64_t>(days)), s / 3600, s / 60 % 60, s % 60};
}

}  // namespace

Zone Zone::Local() { return Zone(Kind::kLocal, Detail{.tz = nullptr}); }

Zone Zone::Fixed(int32_t offset_seconds) {
  return Zone(Kind::kFixed, Detail{.offset = offset_seconds});
}

vt::core::Result<Zone> Zone::Named(std::string_view name) {
  vt::core::Result<const TimeZone*> tz = LocateTimeZone(name);
  if (!tz.ok()) return tz.error();
  // The zone keeps this pointer, and equality of named zones compares it.
  return Zone(Kind::kNamed, Detail{.tz = *tz});
}

int32_t Zone::OffsetAt(int64_t unix_seconds) const {
  switch (kind_) {
    case Kind::kUTC:
      return 0;
    case Kind::kFixed:
      return detail_.offset;
    case Kind::kLocal: {
      const std::time_t t = static_cast<std::time_t>(unix_seconds);
      std::tm tm{};
      // localtime_r fails when the year does not fit in tm; the offset is then taken as 0.
      if (localtime_r(&t, &tm) == nullptr) return 0;
      return static_cast<int32_t>(tm.tm_gmtoff);
    }
    case Kind::kNamed: {
      // Instants beyond the limit get the offset that holds at the limit.
      const int64_t s = std::clamp(unix_seconds, -kZoneLookupLimit, kZoneLookupLimit);
      return detail_.tz->At(s).offset;
    }
  }
  return 0;
}

std::string Zone::Name() const {
  switch (kind_) {
    case Kind::kUTC:
      return "UTC";
    case Kind::kLocal:
      return "Local";
    // -19800 gives "-05:30". Seconds within the offset are not part of the name.
    case Kind::kFixed: {
      const int32_t off = detail_.offset;
      const int32_t a = off < 0 ? -off : off;
      std::string s(1, off < 0 ? '-' : '+');
      AppendDigits(&s, a / 3600, 2);
      s.push_back(':');
      AppendDigits(&s, a / 60 % 60, 2);
      return s;
    }
    case Kind::kNamed:
      return detail_.tz->name();
  }
  return "";
}

// Zones of different kinds are unequal even when their offsets agree, so a fixed offset of 0 is
// not equal to UTC.
bool operator==(const Zone& a, const Zone& b) {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case Zone::Kind::kFixed:
      return a.detail_.offset == b.detail_.offset;
    case Zone::Kind::kNamed:
      return a.detail_.tz == b.detail_.tz;
    default:
      return true;
  }
}

// Accepts nanos of either sign and any size, and moves whole seconds into `seconds`. FromUnix(5,
// -1) becomes 4 seconds and 999,999,999 nanoseconds.
Timestamp Timestamp::FromUnix(int64_t seconds, int64_t nanos, Zone zone) {
  Timestamp t;
  int64_t carry = nanos / kNanosPerSecond;
  int64_t ns = nanos % kNanosPerSecond;
  if (ns < 0) {
    ns += kNanosPerSecond;
    --carry;
  }
  // Saturates rather than wrapping at the ends of the range.
  if (__builtin_add_overflow(seconds, carry, &t.seconds_)) {
    // The sum can overflow only in the direction of the carry, so its sign picks the end.
    t.seconds_ = carry > 0 ? INT64_MAX : INT64_MIN;
  }
  t.nanos_ = static_cast<int32_t>(ns);
  t.zone_kind_ = zone.kind_;
  t.zone_detail_ = zone.detail_;
  return t;
}

// Judges the year in the timestamp's own zone, so near the ends the same instant can be in range
// in one zone and out of it in another.
bool Timestamp::InRFC3339Range() const {
  const LocalTime lt = ToLocal(seconds_, zone().OffsetAt(seconds_));
  return lt.date.year >= 0 && lt.date.year <= 9999;
}

void Timestamp::AppendRFC3339Nano(std::string* out) const {
  const int32_t offset = zone().OffsetAt(seconds_);
  const LocalTime lt = ToLocal(seconds_, offset);
  if (lt.date.year < 0) {
    out->push_back('-');
    AppendDigits(out, -lt.date.year, 4);
  } else {
    AppendDigits(out, lt.date.year, 4);
  }
  out->push_back('-');
  AppendDigits(out, lt.date.month, 2);
  out->push_back('-');
  AppendDigits(out, lt.date.day, 2);
  out->push_back('T');
  AppendDigits(out, lt.hour, 2);
  out->push_back(':');
  AppendDigits(out, lt.minute, 2);
  out->push_back(':');
  AppendDigits(out, lt.second, 2);
  if (nanos_ != 0) {
    char frac[10];
    int32_t v = nanos_;
    // Fills nine digits from the right, leading zeros included: 5,000,000 becomes "005000000" and
    // is then cut to "005". The trimming loop stops because nanos_ is not zero.
    for (int i = 8; i >= 0; --i) {
      frac[i] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
    int len = 9;
    while (frac[len - 1] == '0') --len;
    out->push_back('.');
    out->append(frac, static_cast<size_t>(len));
  }
  // Decided by the offset, not the kind of zone: a local zone at offset 0 also gets a Z.
  if (offset == 0) {
    out->push_back('Z');
    return;
  }
  const int32_t a = offset < 0 ? -offset : offset;
  out->push_back(offset < 0 ? '-' : '+');
  AppendDigits(out, a / 3600, 2);
  out->push_back(':');
  AppendDigits(out, a / 60 % 60, 2);
}

std::string Timestamp::FormatRFC3339Nano() const {
  std::string s;
  // With a four-digit year the longest form has 35 characters.
  s.reserve(36);
  AppendRFC3339Nano(&s);
  return s;
}

vt::core::Result<Timestamp> Timestamp::ParseRFC3339(std::string_view text) {
  auto fail = [&](const char* why) {
    return vt::core::Errorf("parsing time %q as RFC 3339: %s", text, why);
  };
  // Reads exactly n digits at pos, and fails without touching *out when the text ends early or has
  // another character there.
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, month, day, hour, minute, second;
  // The length test comes before the fixed positions are indexed: 19 characters of date and time
  // plus at least one for the zone.
  if (!digits(0, 4, &year) || text.size() < 20 || text[4] != '-' || !digits(5, 2, &month) ||
      text[7] != '-' || !digits(8, 2, &day) || (text[10] != 'T' && text[10] != 't') ||
      !digits(11, 2, &hour) || text[13] != ':' || !digits(14, 2, &minute) || text[16] != ':' ||
      !digits(17, 2, &second)) {
    return fail("invalid format");
  }
  // Must precede the day check, because DaysInMonth indexes its table by month.
  if (month < 1 || month > 12) return fail("month out of range");
  if (day < 1 || day > DaysInMonth(year, month)) return fail("day out of range");
  if (hour > 23) return fail("hour out of range");
  if (minute > 59) return fail("minute out of range");
  if (second > 59) return fail("second out of range");
  size_t i = 19;
  int64_t nanos = 0;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    ++i;
    const size_t start = i;
    int64_t scale = kNanosPerSecond / 10;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      // Scale reaches 0 after nine digits, so further digits are accepted but cut off, not
      // rounded. ".5" adds 500,000,000.
      nanos += (text[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return fail("invalid format");
  }
  Zone zone;
  if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
    ++i;
  } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    const bool neg = text[i] == '-';
    int oh, om;
    // The first digits call covers positions up to i + 2, so the length is tested again before the
    // colon at i + 3 is read.
    if (!digits(i + 1, 2, &oh) || i + 3 >= text.size() || text[i + 3] != ':' ||
        !digits(i + 4, 2, &om)) {
      return fail("invalid format");
    }
    if (oh > 23 || om > 59) return fail("time zone offset out of range");
    const int32_t off = (oh * 3600 + om * 60) * (neg ? -1 : 1);
    zone = Zone::Fixed(off);
    i += 6;
  } else {
    return fail("invalid format");
  }
  if (i != text.size()) return fail("extra text after the time");
  // The fields are first counted as if they were UTC. For 12:00 at +02:00, subtracting 7200
  // seconds then gives 10:00 UTC.
  const int64_t local =
      DaysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // A fixed offset is the same at all instants, so asking at 0 is enough.
  return FromUnix(local - zone.OffsetAt(0), nanos, zone);
}

// The same instant in two different zones compares unequal.
bool operator==(const Timestamp& a, const Timestamp& b) {
  return a.seconds_ == b.seconds_ && a.nanos_ == b.nanos_ && a.zone() == b.zone();
}

// Rounds toward minus infinity where `/` rounds toward zero: FloorDiv(-1, 400) is -1, not 0. The
// calendar functions need this for dates before their epoch. b must not be zero.
int64_t FloorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

CivilDate CivilFromDays(int64_t z) {
  // Moves day 0 from 1970-01-01 to 0000-03-01. With years starting in March, the leap day is the
  // last of its year and does not shift the months before it.
  z += 719468;
  // The calendar repeats every 400 years, or 146097 days. Day 0 of 1970 becomes 719468: era 4, day
  // 135080 of the era, year 369 of it and day 306 of the March-based year, which is 1 January.
  const int64_t era = FloorDiv(z, 146097);
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so their civil year is one later.
  return CivilDate{yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

int64_t DaysFromCivil(int64_t year, int64_t month, int64_t day) {
  // Carries months outside 1..12 into the year, and must run before month is reduced: month 13 of
  // 2023 becomes January 2024, month 0 December 2022.
  year += FloorDiv(month - 1, 12);
  month = month - 1 - FloorDiv(month - 1, 12) * 12 + 1;
  const int64_t y = year - (month <= 2 ? 1 : 0);
  const int64_t era = FloorDiv(y, 400);
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day is added last as a plain count, so one outside the month runs into its neighbour; day
  // 0 is the last day of the month before.
  return era * 146097 + doe - 719468 + (day - 1);
}

// 2000 is a leap year, 1900 is not. Negative years work too, as remainders are just compared with
// 0.
bool IsLeapYear(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table unchecked.
int DaysInMonth(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace morva::value
