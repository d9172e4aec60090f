/*
 * Turns a cron expression into bit masks of allowed seconds, minutes, hours, days, months and
 * weekdays, then searches forward for the first instant whose local time they accept. Parsing
 * takes off the zone, treats @every apart, expands the other descriptors to six-field text and
 * reads each field with the same routine. The search counts in Unix seconds and skips the rest of
 * a day, hour or minute that does not match, with Advance stopping those skips at a change of zone
 * offset.
 */
#include "morva/internal/impl/pure/cron.h"

#include <date/date.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <vector>

#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::impl::pure {

namespace {

using vt::core::Error;
using vt::core::Result;

// Inclusive limits of one field. Value and Field recognise the weekday field by the address of
// kDow, so a copy of it would lose the handling of 7.
struct Bounds {
  int min, max;
  const char* const* names;  // lower-case names of min, min+1, …, or null
  int names_count;
};

constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

constexpr Bounds kSecond{0, 59, nullptr, 0}, kMinute{0, 59, nullptr, 0}, kHour{0, 23, nullptr, 0},
    kDom{1, 31, nullptr, 0}, kMonth{1, 12, kMonthNames, 12}, kDow{0, 6, kDayNames, 7};

// Keeps empty pieces: "1,,2" gives "1", "" and "2", and Value then refuses the empty one. Even
// empty input gives one piece, so callers may read element 0 unchecked. The pieces point into s.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    out.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

// Tries names first, in any letter case: "MAR" is index 2 from minimum 1, so 3. The limits are not
// checked here; Field does that.
Result<int> Value(std::string_view text, const Bounds& b) {
  std::string lower(text);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (int i = 0; i < b.names_count; ++i) {
    if (lower == b.names[i]) return b.min + i;
  }
  // Nine digits at most keeps stoi within a 32-bit int; signs are refused too.
  if (text.empty() || text.size() > 9 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return vt::core::Errorf("failed to parse int from %s", text);
  }
  int v = std::stoi(std::string(text));
  // Sunday may also be written 7.
  if (&b == &kDow && v == 7) v = 0;
  return v;
}

// One field: comma-separated ranges "a", "a-b", "*", "?", each with an optional "/step".
Result<uint64_t> Field(std::string_view field, const Bounds& b, bool* star) {
  uint64_t bits = 0;
  if (star) *star = false;
  for (std::string_view part : Split(field, ',')) {
    std::vector<std::string_view> range_step = Split(part, '/');
    if (range_step.size() > 2) return vt::core::Errorf("too many slashes: %s", part);
    std::vector<std::string_view> low_high = Split(range_step[0], '-');
    if (low_high.size() > 2) return vt::core::Errorf("too many hyphens: %s", part);
    int start, end;
    bool all = low_high[0] == "*" || low_high[0] == "?";
    if (all) {
      if (low_high.size() > 1) return vt::core::Errorf("failed to parse int from %s", part);
      start = b.min;
      end = b.max;
    } else {
      Result<int> lo = Value(low_high[0], b);
      if (!lo.ok()) return lo.error();
      start = end = *lo;
      if (low_high.size() == 2) {
        Result<int> hi = Value(low_high[1], b);
        if (!hi.ok()) return hi.error();
        end = *hi;
        // "fri-sun": 7 read as Sunday ends the week.
        if (&b == &kDow && end == 0 && low_high[1] == "7") end = 6;
      }
    }
    int step = 1;
    if (range_step.size() == 2) {
      // The nameless Bounds make a step a plain number: no weekday names, and 7 stays 7.
      Result<int> st = Value(range_step[1], Bounds{0, 0, nullptr, 0});
      if (!st.ok()) return st.error();
      step = *st;
      if (step <= 0) return vt::core::Errorf("step of range should be a positive number: %s", part);
      // "a/n" means from a to the end.
      if (!all && low_high.size() == 1) end = b.max;
    }
    // These checks must come before the shifts below, as they keep each shift between 0 and 59. A
    // single value such as minute 60 passes this one and is reported by the next, since start and
    // end are equal.
    if (start < b.min) {
      return vt::core::Errorf("beginning of range (%d) below minimum (%d): %s", start, b.min, part);
    }
    if (end > b.max) {
      return vt::core::Errorf("end of range (%d) above maximum (%d): %s", end, b.max, part);
    }
    if (start > end) {
      return vt::core::Errorf("beginning of range (%d) beyond end of range (%d): %s", start, end,
                              part);
    }
    // For hours "9-17/4" this sets bits 9, 13 and 17; for minutes "10/20" the end is 59, giving
    // 10, 30 and 50.
    for (int v = start; v <= end; v += step) bits |= uint64_t{1} << v;
    if (star && all && step == 1) *star = true;
  }
  return bits;
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Each expansion has six fields, seconds first, and an empty result means an unknown name. The
// views are of string literals, so they stay valid.
std::string_view Descriptor(std::string_view d) {
  if (d == "@yearly" || d == "@annually") return "0 0 0 1 1 *";
  if (d == "@monthly") return "0 0 0 1 * *";
  if (d == "@weekly") return "0 0 0 * * 0";
  if (d == "@daily" || d == "@midnight") return "0 0 0 * * *";
  if (d == "@hourly") return "0 0 * * * *";
  return "";
}

bool Has(uint64_t bits, int v) { return (bits >> v) & 1; }

// c + jump, unless the zone's offset changes on the way: then the first second of the new
// offset, so that no wall-clock time after the change is jumped over.
int64_t Advance(const value::Zone& zone, int64_t c, int64_t jump, int32_t offset) {
  // Example: a day's jump from 2026-03-29 00:00Z in London ends in summer time, so the search
  // narrows to 01:00Z, where the wall clock reads 02:00. The result is later than c for a positive
  // jump, so the caller's loop moves on.
  int64_t target = c + jump;
  if (zone.OffsetAt(target) == offset) return target;
  int64_t lo = c, hi = target;  // offset(lo) == offset, offset(hi) != offset
  while (hi - lo > 1) {
    int64_t mid = lo + (hi - lo) / 2;
    if (zone.OffsetAt(mid) == offset) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return hi;
}

}  // namespace

Result<CronSchedule> parseCronExpression(std::string_view text) {
  // Owns the text that zone_name, rest and the fields point into, so it must live until parsing
  // ends.
  std::string full(text);
  if (!(full.size() > 2 && full.starts_with("TZ=")))
    full = vt::core::Sprintf("TZ=%s %s", "UTC", text);
  std::string_view rest(full);
  rest.remove_prefix(3);
  // With a zone but no space after it, rest becomes empty and the field count below refuses it.
  size_t space = rest.find(' ');
  std::string_view zone_name = rest.substr(0, space);
  rest = space == std::string_view::npos ? std::string_view() : TrimSpace(rest.substr(space + 1));

  CronSchedule s;
  if (zone_name != "UTC") {
    Result<value::Zone> zone = value::Zone::Named(zone_name);
    if (!zone.ok())
      return vt::core::Errorf("provided bad location %s: %v", zone_name, zone.error());
    s.zone_ = *zone;
  }

  if (rest.starts_with("@every ")) {
    Result<vt::core::Duration> d = vt::core::ParseDuration(TrimSpace(rest.substr(7)));
    if (!d.ok()) return vt::core::Errorf("failed to parse duration %s: %v", rest, d.error());
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d);
    // At least one second, because Next takes a positive every_ as the sign of an @every schedule;
    // 10ms would truncate to 0 and be searched with empty masks.
    s.every_ = std::max(secs, std::chrono::seconds(1));
    return s;
  }
  if (rest.starts_with('@')) {
    std::string_view expanded = Descriptor(rest);
    if (expanded.empty()) return vt::core::Errorf("unrecognized descriptor: %s", rest);
    rest = expanded;
  }

  std::vector<std::string_view> fields;
  for (std::string_view f : Split(rest, ' ')) {
    // Runs of spaces split into empty pieces, which are dropped here so they don't count as
    // fields.
    f = TrimSpace(f);
    if (!f.empty()) fields.push_back(f);
  }
  if (fields.size() < 5 || fields.size() > 6) {
    return vt::core::Errorf("expected %d to %d fields, found %d: %s", 5, 6, fields.size(), rest);
  }
  // Second 0 makes a five-field schedule match once per matching minute, not on each of its
  // seconds.
  if (fields.size() == 5) fields.insert(fields.begin(), "0");

  struct Target {
    uint64_t* bits;
    const Bounds* bounds;
    bool* star;
  };
  // Must stay in field order, since fields[i] is read with targets[i]. Only the two day fields
  // record a star.
  const Target targets[] = {{&s.seconds_, &kSecond, nullptr}, {&s.minutes_, &kMinute, nullptr},
                            {&s.hours_, &kHour, nullptr},     {&s.dom_, &kDom, &s.dom_star_},
                            {&s.months_, &kMonth, nullptr},   {&s.dow_, &kDow, &s.dow_star_}};
  for (size_t i = 0; i < 6; ++i) {
    Result<uint64_t> bits = Field(fields[i], *targets[i].bounds, targets[i].star);
    if (!bits.ok()) return bits.error();
    *targets[i].bits = *bits;
  }
  return s;
}

std::optional<CronSchedule::Time> CronSchedule::Next(Time t) const {
  using std::chrono::seconds;
  // floor, not truncation, so that times before 1970 also round down and the search from now + 1
  // starts strictly after t.
  const int64_t now = std::chrono::floor<seconds>(t.time_since_epoch()).count();
  if (every_.count() > 0) return Time(seconds(now) + every_);

  // 1830 days, which ends the search for dates that never come.
  const int64_t limit = now + int64_t{5} * 366 * 86400;
  int64_t c = now + 1;
  while (c <= limit) {
    // Read afresh on each pass, because the last jump may have crossed an offset change.
    const int32_t offset = zone_.OffsetAt(c);
    const int64_t local = c + offset;
    // Division rounds toward zero, so negative values are shifted first: local -1 gives day -1 and
    // second 86399.
    const int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
    const int64_t sod = local - days * 86400;  // second of the local day
    const date::sys_days day{date::days(days)};
    const date::year_month_day ymd(day);
    const int month = static_cast<int>(static_cast<unsigned>(ymd.month()));
    const int dom = static_cast<int>(static_cast<unsigned>(ymd.day()));
    const int dow = static_cast<int>(date::weekday(day).c_encoding());
    const int hour = static_cast<int>(sod / 3600), minute = static_cast<int>(sod / 60 % 60),
              second = static_cast<int>(sod % 60);

    const bool dom_ok = Has(dom_, dom), dow_ok = Has(dow_, dow);
    // "1,15 * fri" accepts the 1st, the 15th and any Friday; with a star on one side, the other
    // side alone decides.
    const bool day_ok = (dom_star_ || dow_star_) ? dom_ok && dow_ok : dom_ok || dow_ok;
    // Units are tested from largest to smallest, and a jump lands on the start of the next unit,
    // so no match inside it is missed.
    if (!Has(months_, month) || !day_ok) {
      c = Advance(zone_, c, 86400 - sod, offset);  // the next local midnight
      continue;
    }
    if (!Has(hours_, hour)) {
      // At 01:02:03, sod is 3723 and the jump 3477, which lands on 02:00:00.
      c = Advance(zone_, c, 3600 - sod % 3600, offset);
      continue;
    }
    if (!Has(minutes_, minute)) {
      c = Advance(zone_, c, 60 - sod % 60, offset);
      continue;
    }
    if (!Has(seconds_, second)) {
      // Needs no Advance: a single second cannot step over anything.
      c += 1;
      continue;
    }
    return Time(seconds(c));
  }
  return std::nullopt;
}

}  // namespace morva::impl::pure
