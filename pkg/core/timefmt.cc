/*
 * Turns durations, wall-clock times and booleans into text and back, following Go's formats.
 * Durations and times are handled as integer nanoseconds. The formatters split that count into
 * whole units and a fraction with its trailing zeros dropped. The parsers read the text from the
 * left, refuse anything left over, and report failure as an error that quotes the input.
 */
#include "pkg/core/timefmt.h"

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>

#include "pkg/core/sprintf.h"

namespace vt::core {
namespace {

// Writes v/10^prec with trailing zeros of the fraction dropped (Go's fmtFrac).
std::string Frac(uint64_t v, int prec, uint64_t* rest) {
  // Digits come off the low end, so each one goes in front of those before it; print stays false
  // until the first non-zero digit, which drops the trailing zeros. With v = 1500 and prec = 3 the
  // result is ".5" and *rest is 1.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) digits.insert(digits.begin(), '.');
  *rest = v;
  return digits;
}

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating as unsigned is defined even for INT64_MIN, whose magnitude 2^63 does not fit in
  // int64_t.
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1'000'000'000ULL) {
    // Below one second: a single unit with a fraction.
    int prec;
    std::string unit;
    if (u < 1'000ULL) {
      return (neg ? "-" : "") + std::to_string(u) + "ns";
    } else if (u < 1'000'000ULL) {
      prec = 3;
      // The two bytes are the micro sign U+00B5 in UTF-8.
      unit = "\xC2\xB5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t whole;
    std::string frac = Frac(u, prec, &whole);
    out = std::to_string(whole) + frac + unit;
  } else {
    uint64_t whole;
    std::string frac = Frac(u, 9, &whole);
    // Seconds are written even when zero, while leading zero units are left out: 5400 s gives secs
    // 0, mins 30 and whole 1, so "1h30m0s".
    uint64_t secs = whole % 60;
    whole /= 60;
    out = std::to_string(secs) + frac + "s";
    if (whole > 0) {
      uint64_t mins = whole % 60;
      whole /= 60;
      out = std::to_string(mins) + "m" + out;
      if (whole > 0) out = std::to_string(whole) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return Errorf("time: invalid duration %s", Quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Accumulate in nanoseconds as an unsigned value and refuse overflow past int64.
  const uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0);
  // total may reach kMax, which is 2^63 - 1, or 2^63 after a minus sign so that the lowest int64_t
  // value can be read.
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    uint64_t v = 0;
    bool pre = false, post = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Leaves room for the multiplication by ten and a digit up to 9 without wrapping.
      if (v > (std::numeric_limits<uint64_t>::max() - 9) / 10) {
        return Errorf("time: invalid duration %s", Quote(orig));
      }
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      pre = true;
    }
    s.remove_prefix(i);
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        post = true;
        // Digits past the precision of f are still consumed, so that the unit is found after them,
        // but no longer change the value.
        if (overflow) continue;
        if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
          overflow = true;
          continue;
        }
        f = f * 10 + static_cast<uint64_t>(s[j] - '0');
        scale *= 10;
      }
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or dot, so in "1h-2m" it is "h-", which is unknown; a
    // sign is accepted only at the start.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !(s[k] >= '0' && s[k] <= '9')) ++k;
    if (k == 0) return Errorf("time: missing unit in duration %s", Quote(orig));
    std::string_view unit = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t mult;
    if (unit == "ns") mult = 1;
    else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") mult = 1000;
    else if (unit == "ms") mult = 1'000'000;
    else if (unit == "s") mult = 1'000'000'000ULL;
    else if (unit == "m") mult = 60ULL * 1'000'000'000ULL;
    else if (unit == "h") mult = 3600ULL * 1'000'000'000ULL;
    else return Errorf("time: unknown unit %s in duration %s", Quote(unit), Quote(orig));
    // Dividing the limit first keeps the product below from wrapping.
    if (v > kMax / mult) return invalid();
    v *= mult;
    // For "1.5h", f is 5 and scale is 10, so 5 * 360,000,000,000 ns, half an hour, is added to v.
    // A remainder below one nanosecond is cut off.
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(mult) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  return Duration(static_cast<int64_t>(total));
}

std::string FormatRFC3339Nano(WallTime t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division rounds toward zero, so times before 1970 leave a negative remainder. Borrowing a
  // second fixes the sign: -1 ns becomes secs -1 and frac 999,999,999.
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof(buf), "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf);
  if (frac != 0) {
    char fb[16];
    // Padding to nine digits keeps leading zeros significant: 5,000,000 ns prints as ".005000000"
    // and is trimmed to ".005". As frac is not zero, the trimming stops before the dot.
    std::snprintf(fb, sizeof(fb), ".%09lld", static_cast<long long>(frac));
    std::string f(fb);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  out += 'Z';
  return out;
}

Result<WallTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Errorf("parsing time %s as RFC 3339: invalid format", Quote(s)); };
  auto num = [&](size_t pos, size_t len, int* out) {
    if (pos + len > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int year, mon, day, hour, min, sec;
  // num checks its own bounds, but the separators are indexed directly, so the length test must
  // come before them. Twenty is the 19 characters of date and time plus at least one for the zone.
  if (!num(0, 4, &year) || s.size() < 20 || s[4] != '-' || !num(5, 2, &mon) || s[7] != '-' ||
      !num(8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !num(11, 2, &hour) || s[13] != ':' ||
      !num(14, 2, &min) || s[16] != ':' || !num(17, 2, &sec)) {
    return bad();
  }
  // Second 60 is let through for leap seconds and carries into the next minute in the sum below.
  if (mon < 1 || mon > 12 || day < 1 || day > 31 || hour > 23 || min > 59 || sec > 60) return bad();
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    size_t start = i;
    // The first digit counts tenths of a second. After nine digits scale is 0, so further ones are
    // read but add nothing.
    int64_t scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == start) return bad();
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!num(i + 1, 2, &oh) || i + 3 >= s.size() || s[i + 3] != ':' || !num(i + 4, 2, &om)) {
      return bad();
    }
    // The offset is how far local time is ahead of UTC, so it is subtracted later: 12:00+02:00
    // becomes 10:00 UTC.
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return bad();
  }
  if (i != s.size()) return bad();
  // Days from civil (Howard Hinnant's algorithm).
  int y = year - (mon <= 2 ? 1 : 0);
  int era = (y >= 0 ? y : y - 399) / 400;
  unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Years start in March here, which puts the leap day last. For 1970-01-01, y is 1969, era 4, yoe
  // 369, doy 306 and doe 135080, so days is 584388 + 135080 - 719468 = 0.
  unsigned doy = (153 * (mon + (mon > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  int64_t days = static_cast<int64_t>(era) * 146097 + static_cast<int64_t>(doe) - 719468;
  int64_t secs = days * 86400 + hour * 3600 + min * 60 + sec - offset;
  return WallTime(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

// The spellings must match exactly, without trimming or case folding.
Result<bool> ParseBool(std::string_view t) {
  if (t == "1" || t == "t" || t == "T" || t == "TRUE" || t == "true" || t == "True") return true;
  if (t == "0" || t == "f" || t == "F" || t == "FALSE" || t == "false" || t == "False") {
    return false;
  }
  return Errorf("strconv.ParseBool: parsing %s: invalid syntax", Quote(t));
}

}  // namespace vt::core
