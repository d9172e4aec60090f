/*
 * Converts timestamps to text and back in two notations: layouts spelled with a sample date, and
 * percent directives. Both writers first split the instant into calendar fields once with
 * Breakdown, then walk the pattern and append piece by piece. Both parsers walk the pattern and
 * the text together, gather fields as they come, and settle the twelve-hour clock, day of year and
 * zone after the last element, because those may appear in any order. The name tables, digit
 * helpers and abbreviation lookup are shared, so a change to one of them shows in both notations.
 */
#include "morva/internal/impl/pure/mapping_time_format.h"

#include <array>
#include <cctype>
#include <chrono>
#include <ctime>

#include "absl/strings/match.h"
#include "morva/internal/value/tz_database.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure::timefmt {

using value::FloorDiv;
using value::Timestamp;
using value::Zone;
using vt::core::Error;
using vt::core::Quote;
using vt::core::Result;

namespace {

// Indexed by month minus one, so a month must be within 1..12 before it is used here. The short
// names are not stored: writers and LookupName cut the first three letters.
constexpr std::array<const char*, 12> kMonths = {"January",   "February", "March",    "April",
                                                 "May",       "June",     "July",     "August",
                                                 "September", "October",  "November", "December"};
// Sunday is index 0, the same numbering as the weekday Breakdown computes, so a weekday indexes
// this table directly.
constexpr std::array<const char*, 7> kDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                              "Thursday", "Friday", "Saturday"};

// Writes the date of the days since 1970-01-01.
void CivilFromDays(int64_t days, int64_t* y, int* m, int* d) {
  const value::CivilDate c = value::CivilFromDays(days);
  *y = c.year;
  *m = c.month;
  *d = c.day;
}

// An empty result means that the zone has no usable abbreviation. The writers of both notations
// test for it and put the numeric offset in its place, so a fixed zone shows up as something like
// +0530.
std::string Abbrev(const Zone& zone, int64_t unix_seconds) {
  switch (zone.kind()) {
    case Zone::Kind::kUTC:
      return "UTC";
    case Zone::Kind::kFixed:
      return "";
    case Zone::Kind::kLocal: {
      const std::time_t t = static_cast<std::time_t>(unix_seconds);
      std::tm tm{};
      // localtime_r returns null when the broken-down time cannot be represented, for example when
      // the year does not fit in tm. The name is copied into a string at once, since tm_zone only
      // points at storage owned by the C library.
      if (localtime_r(&t, &tm) == nullptr || tm.tm_zone == nullptr) return "";
      return tm.tm_zone;
    }
    case Zone::Kind::kNamed: {
      return std::string(zone.named()->At(unix_seconds).abbrev);
    }
  }
  return "";
}

// The width counts the sign, and the sign goes before the padding: -5 at width 4 gives "-005". A
// width of 0 means no padding, and a number longer than the width is written whole.
void AppendInt(std::string* out, int64_t v, int width, char pad = '0') {
  std::string digits;
  const bool neg = v < 0;
  // Negating in unsigned arithmetic keeps the smallest int64_t valid, whose positive counterpart
  // does not fit in the signed type.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  // The body runs at least once so that 0 yields one digit. Digits come out lowest first, which is
  // why they are appended in reverse below.
  do {
    digits.push_back(static_cast<char>('0' + u % 10));
    u /= 10;
  } while (u != 0);
  if (neg) out->push_back('-');
  for (int i = static_cast<int>(digits.size()) + (neg ? 1 : 0); i < width; ++i) out->push_back(pad);
  out->append(digits.rbegin(), digits.rend());
}

bool EqualFold(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

// The index of the name (or of its first three letters) that starts text, case-insensitively.
int LookupName(std::string_view text, const char* const* names, size_t n, bool short_form,
               size_t* len) {
  for (size_t i = 0; i < n; ++i) {
    std::string_view name = names[i];
    if (short_form) name = name.substr(0, 3);
    // Only the start of the text has to match. With the short form, "January" matches "Jan" and
    // just three letters are reported, so "uary" stays behind for the next piece of the pattern to
    // accept or reject.
    if (text.size() >= name.size() && EqualFold(text.substr(0, name.size()), name)) {
      *len = name.size();
      return static_cast<int>(i);
    }
  }
  return -1;
}

// An index past the end counts as "not a digit", so callers can look ahead without a bounds check
// of their own.
bool IsDigit(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// The zone a parsed abbreviation stands for: the local zone when it uses that abbreviation at
// the instant, UTC for "UTC", else a zero offset.
Zone ZoneOfAbbrev(std::string_view abbrev, int64_t local_seconds, int32_t* offset) {
  *offset = 0;
  if (abbrev == "UTC") return Zone::UTC();
  const Zone local = Zone::Local();
  // Looks at the given time and about half a year to either side, so that in a zone with daylight
  // saving both its abbreviations can be found, whatever the season of the date. The offset handed
  // back is the one that goes with the abbreviation, not necessarily the one in force on that
  // date.
  for (int64_t probe : {local_seconds, local_seconds - 86400 * 183, local_seconds + 86400 * 183}) {
    const int32_t off = local.OffsetAt(probe);
    if (Abbrev(local, probe - off) == abbrev) {
      *offset = off;
      return local;
    }
  }
  // An unknown abbreviation is no error: the wall clock is then read as if it were at offset zero.
  // ParseLayout checks for this fixed zone to give "GMT+3" style names their hours.
  return Zone::Fixed(0);
}

}  // namespace

// Finds the instant at which the zone's clocks show the given time. The offset depends on the
// instant being sought, so the first guess looks it up as though the wall clock were already UTC,
// and a second lookup corrects it near a change of offset.
Timestamp FromWallClock(int64_t days, int64_t second_of_day, int32_t nanos, const Zone& zone) {
  const int64_t local = days * 86400 + second_of_day;
  int32_t off = zone.OffsetAt(local);
  int64_t unix = local - off;
  const int32_t off2 = zone.OffsetAt(unix);
  // Say the offset goes from -5h to -4h at instant T and the wall clock reads T-3h. The first
  // guess is -5h, giving T+2h, where the offset is -4h; T+1h also has -4h, so it wins. A wall time
  // skipped by the change fails the second test and keeps the first guess.
  if (off2 != off && zone.OffsetAt(local - off2) == off2) unix = local - off2;
  return Timestamp::FromUnix(unix, nanos, zone);
}

// The offset is looked up at the instant itself, so the fields, the offset and the abbreviation
// all describe the same moment in the timestamp's own zone.
Civil Breakdown(const Timestamp& t) {
  Civil c;
  const Zone zone = t.zone();
  c.offset = zone.OffsetAt(t.unix_seconds());
  // Whole days and the second of the day apart, so the offset cannot overflow the seconds.
  int64_t days = FloorDiv(t.unix_seconds(), 86400);
  // This may fall below 0 or reach past 86399 once the offset is added. Unix second 0 at offset
  // -3600 gives -3600, which the next two steps turn into day -1 and second 82800, that is 23:00
  // on the day before.
  int64_t sod = t.unix_seconds() - days * 86400 + c.offset;
  days += FloorDiv(sod, 86400);
  // Must come after the day is adjusted, because it overwrites the value that the day adjustment
  // is computed from.
  sod -= FloorDiv(sod, 86400) * 86400;
  CivilFromDays(days, &c.year, &c.month, &c.day);
  c.hour = static_cast<int>(sod / 3600);
  c.minute = static_cast<int>(sod / 60 % 60);
  c.second = static_cast<int>(sod % 60);
  c.nanos = t.nanos();
  // The remainder lies in -6..6, so adding 11 keeps the sum positive for days before 1970. Day 0
  // gives 11 % 7 = 4, Thursday, and day -1 gives 10 % 7 = 3, Wednesday.
  c.weekday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Counts from 1, so January 1 is 1 and December 31 is 365 or 366.
  c.yday = static_cast<int>(days - DaysFromCivil(c.year, 1, 1) + 1);
  c.abbrev = Abbrev(zone, t.unix_seconds());
  return c;
}

// An empty name means UTC. The special names are matched with exact case, and a name that is
// neither special nor rejected goes to Zone::Named, whose result is returned unchanged.
Result<Zone> ResolveZone(std::string_view name) {
  if (name.empty() || name == "UTC") return Zone::UTC();
  if (name == "Local") return Zone::Local();
  // Names shaped like file paths are turned away before the lookup. A single slash inside a name
  // stays allowed, as zone names such as "Europe/Paris" need it.
  if (name.front() == '/' || name.front() == '\\' || name.find("..") != std::string_view::npos) {
    return Error("time: invalid location name");
  }
  return Zone::Named(name);
}

// ---------------------------------------------------------------------------------------------
// Reference-time layouts.

namespace {

// Tags for the layout elements. The ISO8601 tags differ from the Num tags of the same shape in
// that they write and accept "Z" for a zero offset. A new tag needs a case in both FormatLayout
// and ParseLayout: the former's default writes an offset, the latter's consumes nothing.
enum Std {
  kNone,
  kLongMonth,
  kMonth,
  kNumMonth,
  kZeroMonth,
  kLongWeekDay,
  kWeekDay,
  kDay,
  kUnderDay,
  kZeroDay,
  kUnderYearDay,
  kZeroYearDay,
  kHour,
  kHour12,
  kZeroHour12,
  kMinute,
  kZeroMinute,
  kSecond,
  kZeroSecond,
  kLongYear,
  kYear,
  kPM,
  kpm,
  kTZ,
  kISO8601TZ,
  kISO8601SecondsTZ,
  kISO8601ShortTZ,
  kISO8601ColonTZ,
  kISO8601ColonSecondsTZ,
  kNumTZ,
  kNumSecondsTz,
  kNumShortTZ,
  kNumColonTZ,
  kNumColonSecondsTZ,
  kFracSecond0,
  kFracSecond9,
};

// The views point into the layout passed to NextChunk, so a chunk must not outlive that text. With
// kNone the prefix is the whole remaining layout and the suffix is empty.
struct Chunk {
  std::string_view prefix;
  Std std = kNone;
  std::string_view elem;  // the element's text in the layout
  int frac_digits = 0;
  std::string_view suffix;
};

// Tells a short name from the start of an ordinary word: "Mon" in "Month" is followed by a
// lower-case letter and stays literal text.
bool StartsWithLower(std::string_view s) { return !s.empty() && s[0] >= 'a' && s[0] <= 'z'; }

// Finds the leftmost element in the layout and splits the layout around it. Within a case the
// longer spellings are tested before their own beginnings; if "1" were tried before "15", an hour
// would be read as a month followed by a literal 5. A character that starts no element stays in
// the prefix.
Chunk NextChunk(std::string_view l) {
  auto at = [&](size_t i, Std s, size_t n) {
    Chunk c;
    c.prefix = l.substr(0, i);
    c.std = s;
    c.elem = l.substr(i, n);
    c.suffix = l.substr(i + n);
    return c;
  };
  for (size_t i = 0; i < l.size(); ++i) {
    const std::string_view rest = l.substr(i);
    auto has = [&](std::string_view p) { return rest.substr(0, p.size()) == p; };
    switch (l[i]) {
      case 'J':
        if (has("Jan")) {
          if (has("January")) return at(i, kLongMonth, 7);
          if (!StartsWithLower(rest.substr(3))) return at(i, kMonth, 3);
        }
        break;
      case 'M':
        if (has("Mon")) {
          if (has("Monday")) return at(i, kLongWeekDay, 6);
          if (!StartsWithLower(rest.substr(3))) return at(i, kWeekDay, 3);
        }
        if (has("MST")) return at(i, kTZ, 3);
        break;
      case '0':
        if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
          static constexpr Std k0x[] = {kZeroMonth,  kZeroDay,    kZeroHour12,
                                        kZeroMinute, kZeroSecond, kYear};
          // The second digit picks the element, so "01" is the month at index 0 and "06" the
          // two-digit year at index 5. The table must keep this order.
          return at(i, k0x[rest[1] - '1'], 2);
        }
        if (has("002")) return at(i, kZeroYearDay, 3);
        break;
      case '1':
        if (has("15")) return at(i, kHour, 2);
        return at(i, kNumMonth, 1);
      case '2':
        if (has("2006")) return at(i, kLongYear, 4);
        return at(i, kDay, 1);
      case '_':
        if (has("_2")) {
          // Here the underscore is plain text in front of a year, not padding for a day, so the
          // element starts one character later and the underscore lands in the prefix.
          if (has("_2006")) return at(i + 1, kLongYear, 4);
          return at(i, kUnderDay, 2);
        }
        if (has("__2")) return at(i, kUnderYearDay, 3);
        break;
      case '3':
        return at(i, kHour12, 1);
      case '4':
        return at(i, kMinute, 1);
      case '5':
        return at(i, kSecond, 1);
      case 'P':
        if (has("PM")) return at(i, kPM, 2);
        break;
      case 'p':
        if (has("pm")) return at(i, kpm, 2);
        break;
      case '-':
        // "-07" begins each of these forms and "-0700" begins "-070000", so the longer form has to
        // be tested first. The same holds for the Z forms below.
        if (has("-070000")) return at(i, kNumSecondsTz, 7);
        if (has("-07:00:00")) return at(i, kNumColonSecondsTZ, 9);
        if (has("-0700")) return at(i, kNumTZ, 5);
        if (has("-07:00")) return at(i, kNumColonTZ, 6);
        if (has("-07")) return at(i, kNumShortTZ, 3);
        break;
      case 'Z':
        if (has("Z070000")) return at(i, kISO8601SecondsTZ, 7);
        if (has("Z07:00:00")) return at(i, kISO8601ColonSecondsTZ, 9);
        if (has("Z0700")) return at(i, kISO8601TZ, 5);
        if (has("Z07:00")) return at(i, kISO8601ColonTZ, 6);
        if (has("Z07")) return at(i, kISO8601ShortTZ, 3);
        break;
      case '.':
      case ',':
        if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
          const char ch = rest[1];
          size_t j = 1;
          while (j < rest.size() && rest[j] == ch) ++j;
          // A run followed by another digit is not a fraction: ".000" is an element of three
          // digits, while ".0001" stays literal at this point. The mark counts in the element's
          // length but not in frac_digits.
          if (!IsDigit(rest, j)) {
            Chunk c = at(i, ch == '0' ? kFracSecond0 : kFracSecond9, j);
            c.frac_digits = static_cast<int>(j - 1);
            return c;
          }
        }
        break;
      default:
        break;
    }
  }
  Chunk c;
  c.prefix = l;
  return c;
}

// Writes sign, hours and then, depending on the tag, minutes and seconds. An offset of 19800 gives
// "+0530" for kNumTZ, "+05:30" for kNumColonTZ and "+05" for kNumShortTZ, which drops the half
// hour.
void AppendOffset(std::string* out, Std std, int32_t offset) {
  const bool iso = std == kISO8601TZ || std == kISO8601SecondsTZ || std == kISO8601ShortTZ ||
                   std == kISO8601ColonTZ || std == kISO8601ColonSecondsTZ;
  if (offset == 0 && iso) {
    out->push_back('Z');
    return;
  }
  int32_t zone = offset / 60;
  int32_t abs_off = offset;
  if (zone < 0) {
    out->push_back('-');
    zone = -zone;
    abs_off = -abs_off;
  } else {
    out->push_back('+');
  }
  AppendInt(out, zone / 60, 2);
  const bool colon = std == kISO8601ColonTZ || std == kNumColonTZ ||
                     std == kISO8601ColonSecondsTZ || std == kNumColonSecondsTZ;
  if (colon) out->push_back(':');
  if (std != kNumShortTZ && std != kISO8601ShortTZ) AppendInt(out, zone % 60, 2);
  if (std == kISO8601SecondsTZ || std == kNumSecondsTz || std == kNumColonSecondsTZ ||
      std == kISO8601ColonSecondsTZ) {
    if (colon) out->push_back(':');
    AppendInt(out, abs_off % 60, 2);
  }
}

}  // namespace

// Repeatedly takes the next chunk, copies its literal prefix and writes the one element, then goes
// on with the suffix. Nothing in a layout is an error: what NextChunk does not recognize is copied
// as it stands.
std::string FormatLayout(const Timestamp& t, std::string_view layout) {
  const Civil c = Breakdown(t);
  std::string out;
  out.reserve(layout.size() + 16);
  while (!layout.empty()) {
    const Chunk ch = NextChunk(layout);
    out.append(ch.prefix);
    if (ch.std == kNone) break;
    layout = ch.suffix;
    switch (ch.std) {
      case kYear:
        // The remainder is negative for years below zero; adding 100 brings it back into 0..99, so
        // year -5 gives 95.
        AppendInt(&out, ((c.year % 100) + 100) % 100, 2);
        break;
      case kLongYear:
        AppendInt(&out, c.year, 4);
        break;
      case kMonth:
        out.append(std::string_view(kMonths[c.month - 1]).substr(0, 3));
        break;
      case kLongMonth:
        out.append(kMonths[c.month - 1]);
        break;
      case kNumMonth:
        AppendInt(&out, c.month, 0);
        break;
      case kZeroMonth:
        AppendInt(&out, c.month, 2);
        break;
      case kWeekDay:
        out.append(std::string_view(kDays[c.weekday]).substr(0, 3));
        break;
      case kLongWeekDay:
        out.append(kDays[c.weekday]);
        break;
      case kDay:
        AppendInt(&out, c.day, 0);
        break;
      case kUnderDay:
        AppendInt(&out, c.day, 2, ' ');
        break;
      case kZeroDay:
        AppendInt(&out, c.day, 2);
        break;
      case kUnderYearDay:
        AppendInt(&out, c.yday, 3, ' ');
        break;
      case kZeroYearDay:
        AppendInt(&out, c.yday, 3);
        break;
      case kHour:
        AppendInt(&out, c.hour, 2);
        break;
      case kHour12:
      case kZeroHour12: {
        int h = c.hour % 12;
        // Midnight and noon both leave remainder 0 and are shown as 12, while 13 becomes 1.
        if (h == 0) h = 12;
        AppendInt(&out, h, ch.std == kHour12 ? 0 : 2);
        break;
      }
      case kMinute:
        AppendInt(&out, c.minute, 0);
        break;
      case kZeroMinute:
        AppendInt(&out, c.minute, 2);
        break;
      case kSecond:
        AppendInt(&out, c.second, 0);
        break;
      case kZeroSecond:
        AppendInt(&out, c.second, 2);
        break;
      case kPM:
        out.append(c.hour >= 12 ? "PM" : "AM");
        break;
      case kpm:
        out.append(c.hour >= 12 ? "pm" : "am");
        break;
      case kTZ:
        if (!c.abbrev.empty()) {
          out.append(c.abbrev);
        } else {
          AppendOffset(&out, kNumTZ, c.offset);
        }
        break;
      case kFracSecond0:
      case kFracSecond9: {
        const bool trim = ch.std == kFracSecond9;
        // With nines the fraction is optional: a whole second writes neither digits nor mark.
        if (trim && c.nanos == 0) break;
        std::string digits;
        AppendInt(&digits, c.nanos, 9);
        // Cuts the digits rather than rounding them. The cap of 9 matters because resize would
        // otherwise fill a longer string with NUL characters.
        digits.resize(static_cast<size_t>(std::min(ch.frac_digits, 9)));
        // With ".999", 120000000 nanoseconds become "120" and then "12", written as ".12". For 400
        // nanoseconds the three kept digits are all zero, so nothing is written at all.
        if (trim) {
          while (!digits.empty() && digits.back() == '0') digits.pop_back();
          if (digits.empty()) break;
        }
        // The mark comes from the layout, so a comma there gives a comma in the result.
        out.push_back(ch.elem[0]);
        out.append(digits);
        break;
      }
      // Only the offset elements are left at this point, and AppendOffset tells them apart by tag.
      default:
        AppendOffset(&out, ch.std, c.offset);
        break;
    }
  }
  return out;
}

namespace {

// Up to two digits; exactly two when fixed.
bool GetNum(std::string_view* s, bool fixed, int* out) {
  if (!IsDigit(*s, 0)) return false;
  // A lone digit is enough unless the element is zero-padded, so "7:05" fits an hour that need not
  // be padded. On failure the text is left untouched.
  if (!IsDigit(*s, 1)) {
    if (fixed) return false;
    *out = (*s)[0] - '0';
    s->remove_prefix(1);
    return true;
  }
  *out = ((*s)[0] - '0') * 10 + ((*s)[1] - '0');
  s->remove_prefix(2);
  return true;
}

// Reads one to three digits, or exactly three when fixed. A fourth digit is left in the text for
// whatever follows.
bool GetNum3(std::string_view* s, bool fixed, int* out) {
  int n = 0;
  size_t i = 0;
  for (; i < 3 && IsDigit(*s, i); ++i) n = n * 10 + ((*s)[i] - '0');
  if (i == 0 || (fixed && i != 3)) return false;
  *out = n;
  s->remove_prefix(i);
  return true;
}

std::string_view CutSpace(std::string_view s) {
  while (!s.empty() && s[0] == ' ') s.remove_prefix(1);
  return s;
}

// Matches literal layout text against the start of the value and consumes it. Spaces are loose: a
// run in the layout matches a run of any other length, and also the end of the text. Other
// characters must match exactly.
bool Skip(std::string_view* value, std::string_view prefix) {
  while (!prefix.empty()) {
    if (prefix[0] == ' ') {
      if (!value->empty() && (*value)[0] != ' ') return false;
      prefix = CutSpace(prefix);
      *value = CutSpace(*value);
      continue;
    }
    if (value->empty() || (*value)[0] != prefix[0]) return false;
    prefix.remove_prefix(1);
    value->remove_prefix(1);
  }
  return true;
}

// A fraction ".ddd" of n bytes (the mark included) as nanoseconds.
bool ParseNanos(std::string_view value, size_t n, int32_t* out) {
  if (value.empty() || (value[0] != '.' && value[0] != ',')) return false;
  // Ten bytes are the mark and nine digits, all that a nanosecond count can hold. Further digits
  // are ignored here, and the caller still removes them from the text.
  if (n > 10) n = 10;
  int64_t ns = 0;
  for (size_t i = 1; i < n; ++i) {
    if (!IsDigit(value, i)) return false;
    ns = ns * 10 + (value[i] - '0');
  }
  // Scales by the digits that are missing: ".5" has n = 2, so 5 is multiplied by ten eight times
  // and becomes 500000000.
  for (size_t i = n; i < 10; ++i) ns *= 10;
  *out = static_cast<int32_t>(ns);
  return true;
}

// The length of a zone abbreviation at the start of value, or 0.
size_t ZoneAbbrevLen(std::string_view value) {
  if (value.size() < 3) return 0;
  if (value.substr(0, 4) == "ChST" || value.substr(0, 4) == "MeST") return 4;
  // GMT may carry an hour offset as part of the name, as in "GMT+3", which gives length 5. A sign
  // without digits after it does not belong to the name, so "GMT+" gives 3.
  if (value.substr(0, 3) == "GMT") {
    size_t n = 3;
    if (n < value.size() && (value[n] == '+' || value[n] == '-')) {
      size_t j = n + 1;
      while (j < value.size() && IsDigit(value, j)) ++j;
      if (j > n + 1) return j;
    }
    return 3;
  }
  size_t upper = 0;
  while (upper < value.size() && value[upper] >= 'A' && value[upper] <= 'Z') ++upper;
  // The length of the whole upper-case run decides. Three letters are taken as they are, longer
  // names must end in T, with "WITA" as the exception, and runs of any other length are not seen
  // as a zone.
  switch (upper) {
    case 3:
      return 3;
    case 4:
      return value[3] == 'T' || value.substr(0, 4) == "WITA" ? 4 : 0;
    case 5:
      return value[4] == 'T' ? 5 : 0;
    default:
      return 0;
  }
}

}  // namespace

// Works through the layout chunk by chunk, consuming the literal and then the element from the
// text. Once the layout is used up the text must be too. Fields that the layout does not mention
// default to year 0, January 1, midnight and UTC.
Result<Timestamp> ParseLayout(std::string_view layout, std::string_view text) {
  const std::string_view alayout = layout;
  std::string_view value = text;
  auto bad = [&](std::string_view elem, std::string_view at) {
    return Error("parsing time " + Quote(text) + " as " + Quote(alayout) + ": cannot parse " +
                 Quote(at) + " as " + Quote(elem));
  };
  auto range = [&](std::string_view what) {
    return Error("parsing time " + Quote(text) + ": " + std::string(what) + " out of range");
  };
  int64_t year = 0;
  // -1 marks a date field as not seen, which lets the day-of-year check below tell an absent month
  // or day from one that contradicts it.
  int month = -1, day = -1, yday = -1, hour = 0, minute = 0, second = 0;
  int32_t nsec = 0;
  bool pm = false, am = false;
  bool have_zone = false, utc = false;
  int32_t zone_offset = 0;
  bool have_offset = false;
  std::string zone_name;
  while (true) {
    const Chunk ch = NextChunk(layout);
    const std::string_view before = value;
    if (!Skip(&value, ch.prefix)) return bad(ch.prefix, before);
    if (ch.std == kNone) {
      if (!value.empty()) {
        return Error("parsing time " + Quote(text) + ": extra text: " + Quote(value));
      }
      break;
    }
    layout = ch.suffix;
    // Keeps the text as it was before the element, so that an error can quote it even when the
    // case has already consumed part of it.
    const std::string_view hold = value;
    bool ok = true;
    const char* range_err = nullptr;
    switch (ch.std) {
      case kYear: {
        int n = 0;
        if (value.size() < 2 || !GetNum(&value, true, &n)) {
          ok = false;
          break;
        }
        // Two-digit years split at 69: 69 becomes 1969 and 68 becomes 2068.
        year = n >= 69 ? 1900 + n : 2000 + n;
        break;
      }
      case kLongYear:
        if (value.size() < 4 || !IsDigit(value, 0) || !IsDigit(value, 1) || !IsDigit(value, 2) ||
            !IsDigit(value, 3)) {
          ok = false;
          break;
        }
        // The four characters are known to be digits here, so std::stoi can neither throw nor
        // overflow.
        year = std::stoi(std::string(value.substr(0, 4)));
        value.remove_prefix(4);
        break;
      case kMonth:
      case kLongMonth: {
        size_t len = 0;
        const int i = LookupName(value, kMonths.data(), 12, ch.std == kMonth, &len);
        if (i < 0) {
          ok = false;
          break;
        }
        month = i + 1;
        value.remove_prefix(len);
        break;
      }
      case kNumMonth:
      case kZeroMonth:
        ok = GetNum(&value, ch.std == kZeroMonth, &month);
        if (ok && (month <= 0 || month > 12)) range_err = "month";
        break;
      case kWeekDay:
      case kLongWeekDay: {
        // The weekday must be a valid name but is not kept, so it is not compared with the date.
        size_t len = 0;
        if (LookupName(value, kDays.data(), 7, ch.std == kWeekDay, &len) < 0) {
          ok = false;
          break;
        }
        value.remove_prefix(len);
        break;
      }
      case kDay:
      case kUnderDay:
      case kZeroDay:
        if (ch.std == kUnderDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        ok = GetNum(&value, ch.std == kZeroDay, &day);
        break;
      case kUnderYearDay:
      case kZeroYearDay:
        // Day-of-year text is padded to three places, so up to two spaces may precede the digits,
        // as in "  7".
        for (int i = 0; i < 2; ++i) {
          if (ch.std == kUnderYearDay && !value.empty() && value[0] == ' ') value.remove_prefix(1);
        }
        ok = GetNum3(&value, ch.std == kZeroYearDay, &yday);
        break;
      case kHour:
        ok = GetNum(&value, false, &hour);
        if (ok && (hour < 0 || hour >= 24)) range_err = "hour";
        break;
      case kHour12:
      case kZeroHour12:
        ok = GetNum(&value, ch.std == kZeroHour12, &hour);
        if (ok && (hour < 0 || hour > 12)) range_err = "hour";
        break;
      case kMinute:
      case kZeroMinute:
        ok = GetNum(&value, ch.std == kZeroMinute, &minute);
        if (ok && (minute < 0 || minute >= 60)) range_err = "minute";
        break;
      case kSecond:
      case kZeroSecond: {
        ok = GetNum(&value, ch.std == kZeroSecond, &second);
        if (!ok) break;
        if (second < 0 || second >= 60) {
          range_err = "second";
          break;
        }
        // A fraction after the seconds is taken even when the layout has none.
        if (value.size() >= 2 && (value[0] == '.' || value[0] == ',') && IsDigit(value, 1)) {
          // The layout already stands after the seconds here. If a fraction element comes right
          // next, the digits are left for it; otherwise they are read now, so "05.25" fits a plain
          // "05".
          const Chunk next = NextChunk(layout);
          if (next.prefix.empty() && (next.std == kFracSecond0 || next.std == kFracSecond9)) {
            break;
          }
          size_t n = 2;
          while (n < value.size() && IsDigit(value, n)) ++n;
          ok = ParseNanos(value, n, &nsec);
          value.remove_prefix(n);
        }
        break;
      }
      case kPM:
      case kpm: {
        if (value.size() < 2) {
          ok = false;
          break;
        }
        const std::string_view p = value.substr(0, 2);
        value.remove_prefix(2);
        if (p == (ch.std == kPM ? "PM" : "pm")) {
          pm = true;
        } else if (p == (ch.std == kPM ? "AM" : "am")) {
          am = true;
        } else {
          ok = false;
        }
        break;
      }
      case kISO8601TZ:
      case kISO8601SecondsTZ:
      case kISO8601ShortTZ:
      case kISO8601ColonTZ:
      case kISO8601ColonSecondsTZ:
        if (!value.empty() && value[0] == 'Z') {
          value.remove_prefix(1);
          have_zone = true;
          utc = true;
          break;
        }
        // Without a literal "Z" these elements read a signed offset just like the numeric ones.
        [[fallthrough]];
      case kNumTZ:
      case kNumSecondsTz:
      case kNumShortTZ:
      case kNumColonTZ:
      case kNumColonSecondsTZ: {
        // Minutes and seconds start as "00", so the forms without them pass through the same digit
        // checks and sum as the full ones.
        std::string_view h, m = "00", s = "00";
        const Std k = ch.std;
        char sign = 0;
        if (k == kISO8601ColonTZ || k == kNumColonTZ) {
          if (value.size() < 6 || value[3] != ':') {
            ok = false;
            break;
          }
          sign = value[0], h = value.substr(1, 2), m = value.substr(4, 2);
          value.remove_prefix(6);
        } else if (k == kNumShortTZ || k == kISO8601ShortTZ) {
          if (value.size() < 3) {
            ok = false;
            break;
          }
          sign = value[0], h = value.substr(1, 2);
          value.remove_prefix(3);
        } else if (k == kISO8601ColonSecondsTZ || k == kNumColonSecondsTZ) {
          if (value.size() < 9 || value[3] != ':' || value[6] != ':') {
            ok = false;
            break;
          }
          sign = value[0], h = value.substr(1, 2), m = value.substr(4, 2), s = value.substr(7, 2);
          value.remove_prefix(9);
        } else if (k == kISO8601SecondsTZ || k == kNumSecondsTz) {
          if (value.size() < 7) {
            ok = false;
            break;
          }
          sign = value[0], h = value.substr(1, 2), m = value.substr(3, 2), s = value.substr(5, 2);
          value.remove_prefix(7);
        } else {
          if (value.size() < 5) {
            ok = false;
            break;
          }
          sign = value[0], h = value.substr(1, 2), m = value.substr(3, 2);
          value.remove_prefix(5);
        }
        int hr = 0, mm = 0, ss = 0;
        if (!GetNum(&h, true, &hr) || !GetNum(&m, true, &mm) || !GetNum(&s, true, &ss) ||
            (sign != '+' && sign != '-')) {
          ok = false;
          break;
        }
        // The sign is applied to the whole sum, so that minutes count the same way as hours:
        // "-03:30" gives 12600 and then -12600.
        zone_offset = (hr * 60 + mm) * 60 + ss;
        if (sign == '-') zone_offset = -zone_offset;
        have_offset = true;
        break;
      }
      case kTZ: {
        if (value.substr(0, 3) == "UTC") {
          value.remove_prefix(3);
          have_zone = true;
          utc = true;
          break;
        }
        const size_t n = ZoneAbbrevLen(value);
        if (n == 0) {
          ok = false;
          break;
        }
        // The name is only stored here. Its offset can depend on the date, which may not have been
        // read yet.
        zone_name = std::string(value.substr(0, n));
        value.remove_prefix(n);
        break;
      }
      case kFracSecond0: {
        const size_t n = 1 + static_cast<size_t>(ch.frac_digits);
        // Needs the mark and exactly as many digits as the layout has zeros. Digits beyond these
        // stay in the text and must match what follows.
        if (value.size() < n || !ParseNanos(value, n, &nsec)) {
          ok = false;
          break;
        }
        value.remove_prefix(n);
        break;
      }
      case kFracSecond9: {
        // A missing fraction is accepted for the nines and leaves the text alone. If present, it
        // may have any number of digits, whatever the number of nines.
        if (value.size() < 2 || (value[0] != '.' && value[0] != ',') || !IsDigit(value, 1)) break;
        size_t i = 0;
        while (i + 1 < value.size() && IsDigit(value, i + 1)) ++i;
        ok = ParseNanos(value, 1 + i, &nsec);
        value.remove_prefix(1 + i);
        break;
      }
      default:
        break;
    }
    if (range_err != nullptr) return range(range_err);
    if (!ok) return bad(ch.elem, hold);
  }
  // Done after the loop because the AM/PM mark may come before the hour. 12 PM stays 12, 12 AM
  // becomes 0, and an hour already above 12 is left alone.
  if (pm && hour < 12) hour += 12;
  if (am && hour == 12) hour = 0;
  // Turns the day of the year into month and day: day 60 is February 29 in 2024 but March 1 in
  // 2023. A month or day that was also given has to agree with it.
  if (yday >= 0) {
    if (yday < 1 || yday > (value::IsLeapYear(year) ? 366 : 365)) return range("day-of-year");
    int64_t y = 0;
    int m = 0, d = 0;
    CivilFromDays(DaysFromCivil(year, 1, 1) + yday - 1, &y, &m, &d);
    if (month >= 0 && month != m) return range("day-of-year");
    if (day >= 0 && day != d) return range("day-of-year");
    month = m;
    day = d;
  } else {
    if (month < 0) month = 1;
    if (day < 0) day = 1;
  }
  // Checked only now because the length of February needs the year, which the layout may place
  // after the day.
  if (day < 1 || day > value::DaysInMonth(year, month)) return range("day");
  const int64_t days = DaysFromCivil(year, month, day);
  const int64_t sod = hour * 3600 + minute * 60 + second;
  const int64_t local = days * 86400 + sod;
  // The order of the following cases sets the precedence: an explicit UTC, then a numeric offset,
  // then an abbreviation, and UTC when the text names no zone.
  if (have_zone && utc) return Timestamp::FromUnix(local, nsec, Zone::UTC());
  if (have_offset) {
    const int64_t unix = local - zone_offset;
    const Zone l = Zone::Local();
    // The result gets the local zone when its offset at that instant is the parsed one and the
    // abbreviation, if given, agrees. Otherwise the offset is kept as a fixed zone. The instant is
    // the same either way.
    if (l.OffsetAt(unix) == zone_offset && (zone_name.empty() || Abbrev(l, unix) == zone_name)) {
      return Timestamp::FromUnix(unix, nsec, l);
    }
    return Timestamp::FromUnix(unix, nsec, Zone::Fixed(zone_offset));
  }
  if (!zone_name.empty()) {
    int32_t off = 0;
    const Zone z = ZoneOfAbbrev(zone_name, local, &off);
    // A fixed zone means the local zone did not know the name, so the hours inside it are used:
    // "GMT+3" gives 10800, and 12:00 in the text is 09:00 UTC.
    if (z.kind() == Zone::Kind::kFixed && zone_name.size() > 3 && zone_name.substr(0, 3) == "GMT") {
      const int hours = std::atoi(zone_name.c_str() + 3);
      off = hours * 3600;
      return Timestamp::FromUnix(local - off, nsec, Zone::Fixed(off));
    }
    return Timestamp::FromUnix(local - off, nsec, z);
  }
  return Timestamp::FromUnix(local, nsec, Zone::UTC());
}

// ---------------------------------------------------------------------------------------------
// strftime and strptime directives.

namespace {

constexpr int kMaxWidth = 1024;

// A week belongs to the year that holds its Thursday. Friday 2021-01-01 has its Thursday on
// 2020-12-31, 365 days after January 1, 2020, so the result is year 2020 and week 365 / 7 + 1 =
// 53.
void IsoWeek(const Civil& c, int64_t* iso_year, int* week) {
  const int wd = c.weekday == 0 ? 7 : c.weekday;  // Monday 1
  const int64_t days = DaysFromCivil(c.year, c.month, c.day);
  const int64_t thursday = days - (wd - 1) + 3;
  int64_t y = 0;
  int m = 0, d = 0;
  CivilFromDays(thursday, &y, &m, &d);
  *iso_year = y;
  *week = static_cast<int>((thursday - DaysFromCivil(y, 1, 1)) / 7 + 1);
}

// For an offset of 19800 the colon count selects "+0530" for 0, "+05:30" for 1 and "+05:30:00" for
// 2. A count of 3 gives the shortest exact form, here "+05:30", and just "+05" for whole hours.
std::string OffsetText(int32_t offset, int colons) {
  std::string out;
  out.push_back(offset < 0 ? '-' : '+');
  const int32_t a = offset < 0 ? -offset : offset;
  const int h = a / 3600, m = a / 60 % 60, s = a % 60;
  AppendInt(&out, h, 2);
  if (colons == 3) {
    // Minutes are written even when zero if seconds follow, since the seconds would otherwise read
    // as minutes.
    if (m != 0 || s != 0) {
      out.push_back(':');
      AppendInt(&out, m, 2);
    }
    if (s != 0) {
      out.push_back(':');
      AppendInt(&out, s, 2);
    }
    return out;
  }
  if (colons >= 1) out.push_back(':');
  AppendInt(&out, m, 2);
  if (colons == 2) {
    out.push_back(':');
    AppendInt(&out, s, 2);
  }
  return out;
}

// What stood between the percent sign and the directive letter. A width of 0 means that none was
// given. Note that a pad of 0 is the null character and differs from '0', which asks for zeros.
struct Flags {
  int width = 0;
  char pad = 0;  // 0: the directive's own; '-': none
  bool upper = false;
  bool swap = false;
};

// The "-" flag drops padding and ignores the width. With day 5, "%d" gives "05", "%-d" gives "5",
// "%_d" gives " 5" and "%4d" gives "0005".
void PutNum(std::string* out, int64_t v, int def_width, char def_pad, const Flags& f) {
  if (f.pad == '-') {
    AppendInt(out, v, 0);
    return;
  }
  const int width = f.width > 0 ? f.width : def_width;
  AppendInt(out, v, width, f.pad != 0 ? f.pad : def_pad);
}

// The "^" flag wins over "#". The latter means upper case for names, but lower case where the
// caller sets swap_lowers because the text is normally in capitals already. Padding goes on the
// left and is spaces unless zeros were asked for.
void PutText(std::string* out, std::string s, const Flags& f, bool swap_lowers = false) {
  if (f.upper) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  } else if (f.swap) {
    for (char& ch : s) {
      ch = static_cast<char>(swap_lowers ? std::tolower(static_cast<unsigned char>(ch))
                                         : std::toupper(static_cast<unsigned char>(ch)));
    }
  }
  if (f.pad != '-' && f.width > static_cast<int>(s.size())) {
    out->append(static_cast<size_t>(f.width) - s.size(), f.pad == '0' ? '0' : ' ');
  }
  out->append(s);
}

// Declared ahead because FormatOne calls it for the combined directives, and it calls FormatOne.
// The recursion goes one level deep, as the patterns passed there contain only simple directives;
// keep it so when adding one.
void FormatDirectives(std::string* out, const Timestamp& t, const Civil& c,
                      std::string_view format);

// One directive character with its flags; false for an unknown one.
bool FormatOne(std::string* out, const Timestamp& t, const Civil& c, char d, const Flags& f,
               int colons) {
  // An unknown letter must return false before anything is written, because the caller then copies
  // the directive's own text to the output.
  switch (d) {
    case 'Y':
      PutNum(out, c.year, 4, '0', f);
      return true;
    case 'C':
      // Rounds toward minus infinity to fit the two-digit year: year -5 is century -1 and year 95,
      // and -100 + 95 is -5 again.
      PutNum(out, FloorDiv(c.year, 100), 2, '0', f);
      return true;
    case 'y':
      PutNum(out, ((c.year % 100) + 100) % 100, 2, '0', f);
      return true;
    case 'G':
    case 'g':
    case 'V': {
      int64_t iy = 0;
      int w = 0;
      IsoWeek(c, &iy, &w);
      if (d == 'G') PutNum(out, iy, 4, '0', f);
      if (d == 'g') PutNum(out, ((iy % 100) + 100) % 100, 2, '0', f);
      if (d == 'V') PutNum(out, w, 2, '0', f);
      return true;
    }
    case 'm':
      PutNum(out, c.month, 2, '0', f);
      return true;
    case 'B':
      PutText(out, kMonths[c.month - 1], f);
      return true;
    case 'b':
    case 'h':
      PutText(out, std::string(kMonths[c.month - 1]).substr(0, 3), f);
      return true;
    case 'd':
      PutNum(out, c.day, 2, '0', f);
      return true;
    case 'e':
      PutNum(out, c.day, 2, ' ', f);
      return true;
    case 'j':
      PutNum(out, c.yday, 3, '0', f);
      return true;
    case 'A':
      PutText(out, kDays[c.weekday], f);
      return true;
    case 'a':
      PutText(out, std::string(kDays[c.weekday]).substr(0, 3), f);
      return true;
    case 'u':
      PutNum(out, c.weekday == 0 ? 7 : c.weekday, 1, '0', f);
      return true;
    case 'w':
      PutNum(out, c.weekday, 1, '0', f);
      return true;
    case 'U':
      // Weeks start on Sunday, and the days before the first Sunday are week 0. If January 1 is a
      // Monday, it gives (0 + 7 - 1) / 7 = 0, and Sunday the 7th gives (6 + 7 - 0) / 7 = 1.
      PutNum(out, (c.yday - 1 + 7 - c.weekday) / 7, 2, '0', f);
      return true;
    case 'W':
      // The same count with Monday as the first day; (weekday + 6) % 7 renumbers Monday to 0 and
      // Sunday to 6.
      PutNum(out, (c.yday - 1 + 7 - (c.weekday + 6) % 7) / 7, 2, '0', f);
      return true;
    case 'H':
      PutNum(out, c.hour, 2, '0', f);
      return true;
    case 'k':
      PutNum(out, c.hour, 2, ' ', f);
      return true;
    case 'I':
    case 'l': {
      int h = c.hour % 12;
      if (h == 0) h = 12;
      PutNum(out, h, 2, d == 'I' ? '0' : ' ', f);
      return true;
    }
    case 'M':
      PutNum(out, c.minute, 2, '0', f);
      return true;
    case 'S':
      PutNum(out, c.second, 2, '0', f);
      return true;
    case 'f': {
      std::string digits;
      AppendInt(&digits, c.nanos, 9);
      // The width here is the number of fraction digits, 6 by default and 9 at most. The digits
      // are cut, not rounded: 123456789 with "%3f" gives "123".
      const int w = f.width > 0 ? std::min(f.width, 9) : 6;
      out->append(digits.substr(0, static_cast<size_t>(w)));
      return true;
    }
    case 'p':
      PutText(out, c.hour >= 12 ? "PM" : "AM", f, true);
      return true;
    case 'P':
      PutText(out, c.hour >= 12 ? "pm" : "am", f);
      return true;
    case 's':
      PutNum(out, t.unix_seconds(), 1, '0', f);
      return true;
    case 'z':
      out->append(OffsetText(c.offset, colons));
      return true;
    case 'Z':
      if (c.abbrev.empty()) {
        out->append(OffsetText(c.offset, 0));
      } else {
        PutText(out, c.abbrev, f, true);
      }
      return true;
    case 'n':
      out->push_back('\n');
      return true;
    case 't':
      out->push_back('\t');
      return true;
    case '%':
      out->push_back('%');
      return true;
    case 'c':
      // The flags and width of a combined directive are not passed on, so the inner ones use their
      // own defaults.
      FormatDirectives(out, t, c, "%a %b %e %H:%M:%S %Y");
      return true;
    case '+':
      FormatDirectives(out, t, c, "%a %b %e %H:%M:%S %Z %Y");
      return true;
    case 'F':
      FormatDirectives(out, t, c, "%Y-%m-%d");
      return true;
    case 'D':
    case 'x':
      FormatDirectives(out, t, c, "%m/%d/%y");
      return true;
    case 'v':
      FormatDirectives(out, t, c, "%e-%b-%Y");
      return true;
    case 'T':
    case 'X':
      FormatDirectives(out, t, c, "%H:%M:%S");
      return true;
    case 'r':
      FormatDirectives(out, t, c, "%I:%M:%S %p");
      return true;
    case 'R':
      FormatDirectives(out, t, c, "%H:%M");
      return true;
    default:
      return false;
  }
}

void FormatDirectives(std::string* out, const Timestamp& t, const Civil& c,
                      std::string_view format) {
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%') {
      out->push_back(format[i]);
      continue;
    }
    const size_t start = i;
    if (i + 1 >= format.size()) {
      out->push_back('%');
      break;
    }
    Flags f;
    size_t j = i + 1;
    // Zeros directly after the percent sign are flags and the first other digit starts the width:
    // "%05d" is zero padding with width 5, while "%10d" is width 10. When several padding flags
    // are given, the last one counts.
    for (; j < format.size(); ++j) {
      const char ch = format[j];
      if (ch == '-' || ch == '_' || ch == '0') {
        f.pad = ch == '_' ? ' ' : ch;
      } else if (ch == '^') {
        f.upper = true;
      } else if (ch == '#') {
        f.swap = true;
      } else {
        break;
      }
    }
    while (j < format.size() && format[j] >= '0' && format[j] <= '9') {
      // The cap is applied at each digit, so a long run of digits cannot overflow the int, and one
      // directive cannot demand unlimited padding.
      f.width = std::min(kMaxWidth, f.width * 10 + (format[j] - '0'));
      ++j;
    }
    int colons = 0;
    while (j < format.size() && format[j] == ':' && colons < 3) {
      ++colons;
      ++j;
    }
    // The pattern ended before a directive letter, so the unfinished piece is copied as text,
    // flags included.
    if (j >= format.size()) {
      out->append(format.substr(start));
      break;
    }
    const char d = format[j];
    // Colons mean something only in front of z. With any other letter, and for unknown letters,
    // the directive is copied to the output unchanged, from the percent sign through the letter.
    if ((colons > 0 && d != 'z') || !FormatOne(out, t, c, d, f, colons)) {
      out->append(format.substr(start, j + 1 - start));
    }
    i = j;
  }
}

// Fields gathered while parsing, shared with the combined directives, which fill the same object.
// The defaults describe 1900-01-01 00:00:00. A repeated directive overwrites the earlier value,
// and -1 marks yday, century and yy as not given.
struct ParseState {
  int64_t year = 1900;
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  int32_t nanos = 0;
  int yday = -1;
  int century = -1;
  int yy = -1;
  bool pm = false, am = false;
  bool have_offset = false, utc = false;
  int32_t offset = 0;
  std::string abbrev;
  bool have_unix = false;
  int64_t unix = 0;
};

Error Expected(char c) { return vt::core::Errorf("expected %s", "'" + std::string(1, c) + "'"); }

// Up to max digits at *pos; false when there is none.
bool Digits(std::string_view s, size_t* pos, int max, int64_t* out) {
  int64_t v = 0;
  int n = 0;
  while (n < max && *pos < s.size() && s[*pos] >= '0' && s[*pos] <= '9') {
    v = v * 10 + (s[*pos] - '0');
    ++*pos;
    ++n;
  }
  *out = v;
  return n > 0;
}

// Reads the text from *pos on and moves *pos past what it consumed, so that nested calls continue
// where the caller stopped. An empty Error means success.
Error ParseDirectives(ParseState* st, std::string_view format, std::string_view s, size_t* pos);

Error CannotParse(char d) { return vt::core::Errorf("cannot parse %s", std::string("%") + d); }

Error ParseOffset(ParseState* st, std::string_view s, size_t* pos, int colons) {
  const std::string name = colons == 0 ? "%z" : std::string("%") + std::string(colons, ':') + "z";
  auto fail = [&]() { return vt::core::Errorf("cannot parse %s", name); };
  if (*pos >= s.size()) return fail();
  // "Z" is accepted for each colon form. The utc mark lets Strptime return the UTC zone itself
  // rather than a fixed offset of zero.
  if (s[*pos] == 'Z') {
    ++*pos;
    st->utc = true;
    st->have_offset = true;
    st->offset = 0;
    return {};
  }
  const char sign = s[*pos];
  if (sign != '+' && sign != '-') return fail();
  ++*pos;
  auto two = [&](int* out) {
    if (*pos + 1 >= s.size() + 0 || !IsDigit(s, *pos) || !IsDigit(s, *pos + 1)) return false;
    *out = (s[*pos] - '0') * 10 + (s[*pos + 1] - '0');
    *pos += 2;
    return true;
  };
  int h = 0, m = 0, sec = 0;
  if (!two(&h)) return fail();
  // Plain "%z" is lenient: "+05", "+0530" and "+05:30" all pass.
  if (colons == 0) {
    if (*pos < s.size() && s[*pos] == ':') ++*pos;
    if (IsDigit(s, *pos) && !two(&m)) return fail();
  } else {
    const int parts = colons == 3 ? 0 : colons;
    for (int i = 0; i < (colons == 3 ? 2 : parts); ++i) {
      if (*pos >= s.size() || s[*pos] != ':') {
        // With three colons the minutes and seconds are optional, so a missing colon just ends the
        // offset. With one or two colons each part is required.
        if (colons == 3) break;
        return vt::core::Errorf("expected ':' for %s", name);
      }
      ++*pos;
      if (!two(i == 0 ? &m : &sec)) return fail();
    }
  }
  st->offset = (h * 60 + m) * 60 + sec;
  if (sign == '-') st->offset = -st->offset;
  st->have_offset = true;
  st->utc = false;
  return {};
}

// Reads one directive at *pos and stores its value. The local v carries the number, or the index
// of the matched name, from the helper lambdas to the cases. Limits are checked per field here;
// whether the day exists in its month is checked by Strptime at the end.
Error ParseOne(ParseState* st, char d, std::string_view s, size_t* pos, int colons) {
  int64_t v = 0;
  auto num = [&](int max, char name) -> Error {
    if (!Digits(s, pos, max, &v)) return CannotParse(name);
    return {};
  };
  auto space = [&]() {
    if (*pos < s.size() && s[*pos] == ' ') ++*pos;
  };
  auto name = [&](const char* const* names, size_t n, bool short_form) -> Error {
    size_t len = 0;
    const int i = LookupName(s.substr(*pos), names, n, short_form, &len);
    if (i < 0) return CannotParse(d);
    v = i;
    *pos += len;
    return {};
  };
  switch (d) {
    case 'Y':
      VT_RETURN_IF_ERROR(num(4, d));
      st->year = v;
      // A four-digit year cancels an earlier two-digit one, which would otherwise be picked up
      // again when a century is present.
      st->yy = -1;
      return {};
    case 'C':
      VT_RETURN_IF_ERROR(num(2, d));
      st->century = static_cast<int>(v);
      return {};
    case 'y':
      VT_RETURN_IF_ERROR(num(2, d));
      // The bare two digits are kept beside the full year, so that a century from "%C" can replace
      // the guess made on the next line, whichever of the two comes first.
      st->yy = static_cast<int>(v);
      st->year = v < 69 ? 2000 + v : 1900 + v;
      return {};
    case 'G':
      VT_RETURN_IF_ERROR(num(4, d));
      st->year = v;
      return {};
    case 'g':
      VT_RETURN_IF_ERROR(num(2, d));
      st->year = 2000 + v;
      return {};
    case 'm':
      VT_RETURN_IF_ERROR(num(2, d));
      if (v < 1 || v > 12) return CannotParse(d);
      st->month = static_cast<int>(v);
      return {};
    case 'B':
    case 'b':
    case 'h':
      VT_RETURN_IF_ERROR(name(kMonths.data(), 12, d != 'B'));
      st->month = static_cast<int>(v) + 1;
      return {};
    case 'e':
      space();
      [[fallthrough]];
    case 'd':
      VT_RETURN_IF_ERROR(num(2, d));
      if (v < 1 || v > 31) return CannotParse(d);
      st->day = static_cast<int>(v);
      return {};
    case 'j':
      VT_RETURN_IF_ERROR(num(3, d));
      if (v < 1 || v > 366) return CannotParse(d);
      st->yday = static_cast<int>(v);
      return {};
    case 'A':
    case 'a':
      // The weekday is checked as a name but not stored. The numeric weekday and week directives
      // below likewise only consume their digits.
      return name(kDays.data(), 7, d == 'a');
    case 'u':
    case 'w':
      return num(1, d);
    case 'U':
    case 'W':
    case 'V':
      return num(2, d);
    case 'k':
    case 'l':
      space();
      [[fallthrough]];
    case 'H':
    case 'I':
      VT_RETURN_IF_ERROR(num(2, d));
      if (d == 'I' || d == 'l') {
        if (v < 1 || v > 12) return CannotParse(d);
        // Twelve is stored as 0, so adding 12 for PM gives noon as 12, and midnight needs no
        // further step for AM.
        if (v == 12) v = 0;
      } else if (v > 24) {
        return CannotParse(d);
      }
      st->hour = static_cast<int>(v);
      return {};
    case 'M':
      VT_RETURN_IF_ERROR(num(2, d));
      if (v > 59) return CannotParse(d);
      st->minute = static_cast<int>(v);
      return {};
    case 'S':
      VT_RETURN_IF_ERROR(num(2, d));
      if (v > 60) return CannotParse(d);
      st->second = static_cast<int>(v);
      return {};
    case 'f': {
      const size_t start = *pos;
      VT_RETURN_IF_ERROR(num(6, d));
      int64_t ns = v;
      // Scales by the number of digits read: "25" took two, so seven multiplications turn it into
      // 250000000.
      for (size_t i = *pos - start; i < 9; ++i) ns *= 10;
      st->nanos = static_cast<int32_t>(ns);
      return {};
    }
    case 'p':
    case 'P': {
      if (*pos + 2 > s.size()) return CannotParse(d);
      const std::string_view m = s.substr(*pos, 2);
      if (EqualFold(m, "PM")) {
        st->pm = true;
        st->am = false;
      } else if (EqualFold(m, "AM")) {
        st->am = true;
        st->pm = false;
      } else {
        return CannotParse(d);
      }
      *pos += 2;
      return {};
    }
    case 's':
      VT_RETURN_IF_ERROR(num(10, d));
      st->have_unix = true;
      st->unix = v;
      return {};
    case 'z':
      return ParseOffset(st, s, pos, colons);
    case 'Z': {
      const size_t start = *pos;
      while (*pos < s.size() && s[*pos] >= 'A' && s[*pos] <= 'Z') ++*pos;
      // At least one capital letter is needed. The name is only recorded here, because looking it
      // up needs the complete date.
      if (*pos == start) return CannotParse(d);
      st->abbrev = std::string(s.substr(start, *pos - start));
      return {};
    }
    case 'n':
    case 't': {
      const size_t start = *pos;
      while (*pos < s.size() && std::isspace(static_cast<unsigned char>(s[*pos]))) ++*pos;
      if (*pos == start) return vt::core::Errorf("expected a space for %s", std::string("%") + d);
      return {};
    }
    case '%':
      if (*pos >= s.size() || s[*pos] != '%') return Expected('%');
      ++*pos;
      return {};
    case 'c':
      return ParseDirectives(st, "%a %b %e %H:%M:%S %Y", s, pos);
    case '+':
      return ParseDirectives(st, "%a %b %e %H:%M:%S %Z %Y", s, pos);
    case 'F':
      return ParseDirectives(st, "%Y-%m-%d", s, pos);
    case 'D':
    case 'x':
      return ParseDirectives(st, "%m/%d/%y", s, pos);
    case 'v':
      return ParseDirectives(st, "%e-%b-%Y", s, pos);
    case 'T':
    case 'X':
      return ParseDirectives(st, "%H:%M:%S", s, pos);
    case 'r':
      return ParseDirectives(st, "%I:%M:%S %p", s, pos);
    case 'R':
      return ParseDirectives(st, "%H:%M", s, pos);
    default:
      return vt::core::Errorf("unexpected format: %s", Quote(std::string("%") + d));
  }
}

// Literal text must match exactly, so one space in the format consumes exactly one space. In "%b
// %e" the extra space before a single-digit day is taken by "%e" itself. Padding flags and widths,
// which the writer accepts, are not understood here and end in an error.
Error ParseDirectives(ParseState* st, std::string_view format, std::string_view s, size_t* pos) {
  for (size_t i = 0; i < format.size(); ++i) {
    const char c = format[i];
    if (c != '%') {
      if (*pos >= s.size() || s[*pos] != c) return Expected(c);
      ++*pos;
      continue;
    }
    if (i + 1 >= format.size()) return Error("stray %");
    size_t j = i + 1;
    int colons = 0;
    while (j < format.size() && format[j] == ':' && colons < 3) {
      ++colons;
      ++j;
    }
    if (j >= format.size()) return Error("stray %");
    if (colons > 0 && format[j] != 'z') {
      return vt::core::Errorf("unexpected format: %s",
                              Quote(std::string(format.substr(i, j + 1 - i))));
    }
    VT_RETURN_IF_ERROR(ParseOne(st, format[j], s, pos, colons));
    i = j;
  }
  return {};
}

}  // namespace

// The fields are computed once and shared by all directives, including nested ones. The timestamp
// is passed along as well for "%s", which needs the instant itself.
std::string Strftime(const Timestamp& t, std::string_view format) {
  std::string out;
  out.reserve(64);
  FormatDirectives(&out, t, Breakdown(t), format);
  return out;
}

// Fills a ParseState from the text and then combines its fields into one instant. The order below
// matters: the century must settle the year before the days of the month are checked or the date
// is turned into days.
Result<Timestamp> Strptime(std::string_view format, std::string_view text) {
  ParseState st;
  size_t pos = 0;
  Error err = ParseDirectives(&st, format, text, &pos);
  // Text left over after the format is an error, but it must not hide an earlier one, which tells
  // more about the cause.
  if (!err && pos < text.size()) {
    err = vt::core::Errorf("unconverted string: %s", Quote(text.substr(pos)));
  }
  if (err)
    return vt::core::Errorf("failed to parse %s with %s: %w", Quote(text), Quote(format), err);
  // Seconds since 1970 already fix the instant, so other date, time and zone fields are ignored,
  // except for the fraction.
  if (st.have_unix) return Timestamp::FromUnix(st.unix, st.nanos, Zone::UTC());
  if (st.century >= 0) {
    // Century 19 with two-digit year 05 gives 1905 in place of the guessed 2005. Without "%y" the
    // last two digits of the current year are used, so century 20 alone turns the default 1900
    // into 2000.
    st.year = (st.yy >= 0 ? st.yy : ((st.year % 100) + 100) % 100) + st.century * 100;
  }
  if (st.pm && st.hour < 12) st.hour += 12;
  if (st.yday <= 0 && st.day > value::DaysInMonth(st.year, st.month)) {
    return vt::core::Errorf("failed to parse %s with %s: %w", Quote(text), Quote(format),
                            CannotParse('d'));
  }
  int64_t days = 0;
  // A day of the year takes precedence over month and day, which are then not looked at.
  if (st.yday > 0) {
    days = DaysFromCivil(st.year, 1, 1) + st.yday - 1;
  } else {
    days = DaysFromCivil(st.year, st.month, st.day);
  }
  const int64_t local =
      days * 86400 + int64_t{st.hour} * 3600 + int64_t{st.minute} * 60 + st.second;
  // A numeric offset states the instant exactly and is preferred to an abbreviation, whose offset
  // has to be looked up. With neither, the wall clock is taken as UTC.
  if (st.have_offset) {
    if (st.utc && st.abbrev.empty()) return Timestamp::FromUnix(local, st.nanos, Zone::UTC());
    return Timestamp::FromUnix(local - st.offset, st.nanos, Zone::Fixed(st.offset));
  }
  if (!st.abbrev.empty()) {
    int32_t off = 0;
    const Zone z = ZoneOfAbbrev(st.abbrev, local, &off);
    return Timestamp::FromUnix(local - off, st.nanos, z);
  }
  return Timestamp::FromUnix(local, st.nanos, Zone::UTC());
}

}  // namespace morva::impl::pure::timefmt
