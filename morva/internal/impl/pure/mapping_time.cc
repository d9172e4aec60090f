// The timestamp methods: parsing and formatting in the reference-time and directive notations,
// rounding, zones, ISO 8601 periods, durations, Unix numbers and differences.

#include <limits>
#include <string>

#include "morva/internal/impl/pure/mapping_plugins.h"
#include "morva/internal/impl/pure/mapping_time_format.h"
#include "morva/internal/value/coerce.h"
#include "morva/public/tarquish/environment.h"
#include "pkg/core/sprintf.h"

namespace morva::impl::pure {
namespace {

namespace tq = ::morva::pub::tarquish;
using value::Timestamp;
using value::Value;
using value::Zone;
using vt::core::Error;
using vt::core::Errorf;
using vt::core::Result;

constexpr const char* kCategory = "Timestamp Manipulation";
// Default of the `format` parameter, in reference-time notation: trailing zeros of the fraction
// are dropped and a zero offset prints as `Z`. The registration test compares this text literally.
constexpr const char* kDefaultLayout = "2006-01-02T15:04:05.999999999Z07:00";
// Begins with a blank line so that it forms a paragraph of its own when appended to a description.
// It belongs on methods whose target is a timestamp, not on those that parse text.
constexpr const char* kTargetNote =
    "\n\nThe input value may be a timestamp, a number of seconds since the Unix epoch (with a "
    "decimal fraction down to nanoseconds) or a string in RFC 3339 format. Use `ts_parse` for "
    "other formats.";

using I128 = __int128;

// Nanoseconds since the epoch of a timestamp.
I128 NanosOf(const Timestamp& t) { return I128(t.unix_seconds()) * 1'000'000'000 + t.nanos(); }

// Instants stay within about ±292 billion years (int64 seconds, far beyond any calendar use);
// arithmetic that would leave them fails instead of wrapping.
constexpr I128 kMaxSeconds = I128(1) << 62;

Error OutOfRange() { return Error("timestamp out of range"); }

// Adds in 128 bits, where int64 seconds times 10^9, about 9.2 * 10^27, leaves ample room, and then
// splits the sum into seconds and nanoseconds again. The zone of the input is kept.
Result<Timestamp> AddNanos(const Timestamp& t, I128 d) {
  const I128 total = NanosOf(t) + d;
  I128 sec = total / 1'000'000'000;
  I128 ns = total % 1'000'000'000;
  // Division truncates toward zero, so an instant before the epoch can leave a negative remainder.
  // A total of -1 gives 0 seconds and -1 ns, which becomes -1 seconds and 999,999,999 ns.
  if (ns < 0) {
    ns += 1'000'000'000;
    sec -= 1;
  }
  // The check must precede the narrowing below. The limit of 2^62 seconds lies inside int64, so
  // whatever passes converts without loss.
  if (sec > kMaxSeconds || sec < -kMaxSeconds) return OutOfRange();
  return Timestamp::FromUnix(static_cast<int64_t>(sec), static_cast<int64_t>(ns), t.zone());
}

// Clamps to the nearest int64 limit instead of wrapping. Nanoseconds since 1970 pass the int64
// maximum in the year 2262, so later dates give 9223372036854775807 from ts_unix_nano.
int64_t Saturate(I128 v) {
  if (v > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (v < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

// Adds to a failed lookup the context that a time zone name was being read. Both ts_tz and the
// `tz` parameter of the formatting methods go through here, which keeps their errors alike.
Result<Zone> ZoneParam(std::string_view name) {
  Result<Zone> z = timefmt::ResolveZone(name);
  if (!z.ok()) return Errorf("failed to parse timezone location name: %w", z.error());
  return z;
}

// --- ISO 8601 periods ---

struct Decimal {
  // The value is coef divided by 10 to the power of places, so 2.5 is held as 25 with one place
  // and no floating-point rounding enters.
  I128 coef = 0;  // signed
  int places = 0;
};

struct Period {
  // Indexed by the constants kYears to kSeconds. The order carries meaning: AddPeriod treats
  // kYears to kDays as the date part and loops over that range.
  Decimal f[7];  // years, months, weeks, days, hours, minutes, seconds
  // Applies to the period as a whole, on top of the sign each field may have. Code that uses the
  // fields has to apply it itself.
  bool negative = false;
  // Looks at the coefficients alone, so neither places nor the overall sign matters.
  bool IsZero() const {
    for (const Decimal& d : f) {
      if (d.coef != 0) return false;
    }
    return true;
  }
};

constexpr int kYears = 0, kMonths = 1, kWeeks = 2, kDays = 3, kHours = 4, kMinutes = 5,
              kSeconds = 6;

// Reads an optional sign, the mark `P` and then pairs of number and designator, with `T` switching
// from date to time fields. The result is normalised at the end, so that the first non-zero field
// is positive and the overall sign sits in `negative`.
Result<Period> ParsePeriod(std::string_view in) {
  const std::string whole(in);
  std::string_view s = in;
  Period p;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    p.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return Error("cannot parse a blank string as a period");
  // A lone zero field returns at once. The sign read before it is dropped, so "-P0D" is a plain
  // zero period.
  for (const char* zero : {"P0Y", "P0M", "P0W", "P0D", "PT0H", "PT0M", "PT0S"}) {
    if (s == zero) return Period();
  }
  if (s[0] != 'P') return Errorf("%s: expected 'P' period mark at the start", whole);
  s.remove_prefix(1);
  // Settles the two meanings of `M`: "P1M" is a month and "PT1M" a minute.
  bool time_part = false;
  // Rejects a repeated field. Nothing here enforces an order, so days may precede years within the
  // date part.
  bool seen[7] = {};
  bool any = false;
  // Remembers which field carried a decimal part, or -1. After it only zero values are accepted:
  // "PT1.5H0M" passes and "PT1.5H30M" fails.
  int fraction_at = -1;
  char fraction_designator = 0;
  while (!s.empty()) {
    if (s[0] == 'T') {
      if (time_part) return Errorf("%s: 'T' designator cannot occur more than once", whole);
      time_part = true;
      s.remove_prefix(1);
      continue;
    }
    size_t i = 0;
    if (s[i] == '-') ++i;
    const size_t digits_start = i;
    while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '.' || s[i] == ',')) ++i;
    // No digit or separator followed the optional minus sign. For "P-" the index is already past
    // the end, so the minus sign itself is quoted instead of reading outside the text.
    if (i == digits_start) {
      return Errorf("%s: expected a number but found '%s'", whole,
                    std::string(1, s[i < s.size() ? i : 0]));
    }
    Decimal d;
    int significant = 0;
    bool point = false;
    bool valid = true;
    for (size_t k = digits_start; k < i; ++k) {
      if (s[k] == '.' || s[k] == ',') {
        if (point) valid = false;
        point = true;
        continue;
      }
      // Leading zeros do not count toward the limit of 19 significant digits. In "0.05" only the 5
      // counts, giving coef 5 with two places.
      if (d.coef != 0 || s[k] != '0') ++significant;
      d.coef = d.coef * 10 + (s[k] - '0');
      if (point) ++d.places;
    }
    // Refuses a second separator, more than 19 significant digits, and a separator standing alone
    // without digits.
    if (!valid || significant > 19 || (i - digits_start == 1 && point)) {
      return Errorf("%s: number invalid or out of range", whole);
    }
    // The sign goes on last, so that the loop above can build the number from digits alone.
    if (s[0] == '-') d.coef = -d.coef;
    if (i >= s.size()) return Errorf("%s: missing designator at the end", whole);
    const char des = s[i];
    int field = -1;
    if (!time_part) {
      switch (des) {
        case 'Y':
          field = kYears;
          break;
        case 'M':
          field = kMonths;
          break;
        case 'W':
          field = kWeeks;
          break;
        case 'D':
          field = kDays;
          break;
        // H and S are real designators in the wrong half, so they get a message of their own.
        // Other letters leave `field` at -1 and are reported below as unknown. The time branch
        // does the same for Y, W and D.
        case 'H':
        case 'S':
          return Errorf("%s: '%s' designator cannot occur here", whole, std::string(1, des));
        default:
          break;
      }
    } else {
      switch (des) {
        case 'H':
          field = kHours;
          break;
        case 'M':
          field = kMinutes;
          break;
        case 'S':
          field = kSeconds;
          break;
        case 'Y':
        case 'W':
        case 'D':
          return Errorf("%s: '%s' designator cannot occur here", whole, std::string(1, des));
        default:
          break;
      }
    }
    if (field < 0) {
      return Errorf(
          "%s: %w", whole,
          Errorf("expected a designator Y, M, W, D, H, or S not '%s'", std::string(1, des)));
    }
    if (seen[field]) {
      return Errorf("%s: '%s' designator cannot occur more than once", whole, std::string(1, des));
    }
    if (fraction_at >= 0 && d.coef != 0) {
      return Errorf("%s: '%s' & '%s' only the last field can have a fraction", whole,
                    std::string(1, fraction_designator), std::string(1, des));
    }
    if (d.places > 0) {
      fraction_at = field;
      fraction_designator = des;
    }
    seen[field] = true;
    any = true;
    p.f[field] = d;
    // Drops the number together with its designator, leaving the text at the next pair, at `T` or
    // at the end.
    s.remove_prefix(i + 1);
  }
  // Catches "P" and "PT", which pass the mark checks but hold no field.
  if (!any) return Errorf("%s: expected 'Y', 'M', 'W', 'D', 'H', 'M', or 'S' designator", whole);
  // Moves the sign out of the first non-zero field. "P-1Y2M" becomes 1 year and -2 months with
  // `negative` set, which is the same value, since -(1Y - 2M) = -1Y + 2M.
  for (const Decimal& d : p.f) {
    if (d.coef == 0) continue;
    if (d.coef < 0) {
      for (Decimal& e : p.f) e.coef = -e.coef;
      p.negative = !p.negative;
    }
    return p;
  }
  // Reached when every field is zero, as in "P0Y0M". Returning a fresh period clears any sign and
  // any decimal places.
  return Period();
}

// Scales the factor down before multiplying: 2.5 seconds is 25 * (10^9 / 10) = 2,500,000,000 ns.
// The result is exact as long as the factor is divisible by 10 to the power of places.
I128 Contribution(const Decimal& d, int64_t factor) {
  I128 f = factor;
  for (int i = 0; i < d.places; ++i) f /= 10;
  return d.coef * f;
}

// Hours, minutes and seconds in nanoseconds, without the period's overall sign; the callers apply
// that.
I128 TimePart(const Period& p) {
  return Contribution(p.f[kHours], 3'600'000'000'000) +
         Contribution(p.f[kMinutes], 60'000'000'000) + Contribution(p.f[kSeconds], 1'000'000'000);
}

// Turns a period into a fixed length using average calendar units, since no date is available to
// count from. "P3Y6M4DT12H30M5S" has 1095.7275 + 182.62125 + 4 = 1282.34875 days, or 110,794,932
// s; with 45,005 s of time that makes 110,839,937 s.
I128 PeriodNanos(const Period& p) {
  if (p.IsZero()) return 0;
  // Measured in billionths of a day, which keeps a year of 365.2425 days and a month of 30.436875
  // days, one twelfth of it, in whole numbers. Multiplying by the 86,400 seconds of a day then
  // yields nanoseconds.
  const I128 date =
      Contribution(p.f[kYears], 365'242'500'000) + Contribution(p.f[kMonths], 30'436'875'000) +
      Contribution(p.f[kWeeks], 7'000'000'000) + Contribution(p.f[kDays], 1'000'000'000);
  const I128 total = TimePart(p) + 86400 * date;
  return p.negative ? -total : total;
}

// Takes one of three routes. A pure time period is added as exact nanoseconds, one with a
// fractional date field is added by average lengths, and one with whole date fields moves the
// calendar date first and adds the time part afterwards.
Result<Timestamp> AddPeriod(const Timestamp& t, const Period& p) {
  if (p.IsZero()) return t;
  const I128 sign = p.negative ? -1 : 1;
  bool date_zero = true, whole = true;
  for (int i = kYears; i <= kDays; ++i) {
    if (p.f[i].coef != 0) date_zero = false;
    I128 unit = 1;
    for (int k = 0; k < p.f[i].places; ++k) unit *= 10;
    // A decimal part made of zeros still counts as whole: 2.0 is coef 20 with unit 10 and leaves
    // no remainder, while 2.5 leaves 5.
    if (p.f[i].coef % unit != 0) whole = false;
  }
  if (date_zero) return AddNanos(t, sign * TimePart(p));
  // Half a year has no calendar meaning, so the entire period falls back to averages: "P0.5Y" adds
  // 182.62125 days, which is 15,778,476 seconds.
  if (!whole) return AddNanos(t, PeriodNanos(p));
  // Calendar fields beyond a billion units lead outside every representable date.
  constexpr I128 kMaxField = 1'000'000'000;
  int64_t fields[4] = {};
  for (int i = kYears; i <= kDays; ++i) {
    I128 v = p.f[i].coef;
    // Exact at this point, because the fields were found to be whole; it only strips zeros,
    // turning 20 with one place into 2.
    for (int k = 0; k < p.f[i].places; ++k) v /= 10;
    // Checked before the narrowing, and it also keeps the week count small enough to be multiplied
    // by 7 in int64 below.
    if (v > kMaxField || v < -kMaxField) return OutOfRange();
    fields[i] = static_cast<int64_t>(sign * v);
  }
  const timefmt::Civil c = timefmt::Breakdown(t);
  if (c.year > kMaxField || c.year < -kMaxField) return OutOfRange();
  // Months and days are passed on without being brought into range. November plus 3 months arrives
  // as month 14, and days may pass the end of a month or go below 1, so DaysFromCivil has to
  // accept such values.
  const int64_t days = timefmt::DaysFromCivil(c.year + fields[kYears], c.month + fields[kMonths],
                                              c.day + fields[kWeeks] * 7 + fields[kDays]);
  // The time of day is carried over unchanged and combined with the new date in the same zone. A
  // calendar day is therefore not forced to be 24 hours long where the zone's offset changes.
  const Timestamp moved = timefmt::FromWallClock(
      days, int64_t{c.hour} * 3600 + c.minute * 60 + c.second, c.nanos, t.zone());
  // Hours, minutes and seconds come last and count as elapsed time from the moved date.
  return AddNanos(moved, sign * TimePart(p));
}

// --- durations ---

Result<int64_t> ParseDuration(std::string_view orig) {
  // Sums pairs of number and unit in nanoseconds: "1h30m" is 3,600,000,000,000 + 1,800,000,000,000
  // = 5,400,000,000,000. One sign at the front covers the whole text.
  std::string_view s = orig;
  auto invalid = [&]() { return Error("time: invalid duration " + vt::core::Quote(orig)); };
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, and it may carry a sign.
  if (s == "0") return int64_t{0};
  if (s.empty()) return invalid();
  I128 total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalid();
    I128 v = 0;
    size_t i = 0;
    bool pre = false;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Testing after every digit keeps `v` near 2^63, so that multiplying it by the nanoseconds
      // of an hour still fits in 128 bits.
      if (v > (I128(1) << 63)) return invalid();
      ++i;
      pre = true;
    }
    I128 frac = 0, scale = 1;
    bool post = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        // Fraction digits beyond the eighteenth are consumed but ignored. This bounds frac and
        // scale, so the product with the unit cannot overflow.
        if (scale < I128(1'000'000'000'000'000'000)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
        ++i;
        post = true;
      }
    }
    // A point with no digit on either side is not a number, while "1." and ".5" are both accepted.
    if (!pre && !post) return invalid();
    s.remove_prefix(i);
    // The unit runs up to the next digit or point. A sign in the middle becomes part of it, so
    // "1h-5m" fails with the unknown unit `h-`.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) return Error("time: missing unit in duration " + vt::core::Quote(orig));
    const std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    int64_t mult = 0;
    if (unit == "ns") {
      mult = 1;
    } else if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") {
      // The micro prefix is accepted as a plain `u`, as the micro sign and as the Greek letter mu,
      // which look alike but have different UTF-8 bytes.
      mult = 1'000;
    } else if (unit == "ms") {
      mult = 1'000'000;
    } else if (unit == "s") {
      mult = 1'000'000'000;
    } else if (unit == "m") {
      mult = 60'000'000'000;
    } else if (unit == "h") {
      mult = 3'600'000'000'000;
    } else {
      return Error("time: unknown unit " + vt::core::Quote(unit) + " in duration " +
                   vt::core::Quote(orig));
    }
    // Whole and fractional parts are scaled separately in integers: for "1.5h", 1 hour plus 5 *
    // 3,600,000,000,000 / 10. Anything below a nanosecond is cut off, so "0.5ns" adds 0.
    total += v * mult + frac * mult / scale;
    // Exactly 2^63 is let through here because it is the magnitude of the int64 minimum, valid
    // with a minus sign. The check after the loop refuses it for positive input.
    if (total > (I128(1) << 63)) return invalid();
  }
  if (!neg && total > std::numeric_limits<int64_t>::max()) return invalid();
  return static_cast<int64_t>(neg ? -total : total);
}

// --- registration helpers ---

tq::PluginSpecPtr Spec(const std::string& description) {
  // Common start of every specification in the timestamp group: beta status, the shared category
  // and the static mark. Callers add version, parameters and examples to the returned object.
  auto s = tq::NewPluginSpec();
  s->Beta().Category(kCategory).Description(description).Static();
  return s;
}

// The deprecated twin: a copy made before any example was added.
tq::PluginSpecPtr DeprecatedCopy(const tq::PluginSpecPtr& s) {
  // A new object is needed, not a second pointer: later calls on `s` must not reach the twin.
  // Parameters therefore have to be added to `s` before copying, or the twin would lack them.
  auto d = std::make_shared<tq::PluginSpec>(*s);
  d->Deprecated();
  return d;
}

using TimestampFn = std::function<Result<Value>(const Timestamp&)>;

// For methods without parameters: the parsed arguments are ignored, and each construction wraps
// the same function.
tq::MethodConstructorV2 OnTimestamp(TimestampFn fn) {
  return [fn = std::move(fn)](const tq::ParsedParams&) -> Result<tq::Method> {
    return tq::TimestampMethod(fn);
  };
}

// Two flags yield four methods. `directives` selects strptime notation over the reference-time
// layout, and `as_text` makes the deprecated names return an RFC 3339 string where the current
// ones return a timestamp.
tq::MethodConstructorV2 ParseCtor(bool directives, bool as_text) {
  return [directives, as_text](const tq::ParsedParams& p) -> Result<tq::Method> {
    // The format is read when the method is constructed, so a bad argument fails there; a text
    // that does not match the format fails when it is evaluated.
    Result<std::string> format = p.GetString("format");
    if (!format.ok()) return format.error();
    return tq::StringMethod(
        [directives, as_text, format = *format](std::string_view s) -> Result<Value> {
          Result<Timestamp> t =
              directives ? timefmt::Strptime(format, s) : timefmt::ParseLayout(format, s);
          if (!t.ok()) return t.error();
          if (as_text) return Value::String(t->FormatRFC3339Nano());
          return Value::Time(*t);
        });
  };
}

// Shared by the layout and strftime methods. The current and deprecated names get identical
// behaviour here, in contrast to the parsing pair.
tq::MethodConstructorV2 FormatCtor(bool directives) {
  return [directives](const tq::ParsedParams& p) -> Result<tq::Method> {
    Result<std::string> format = p.GetString("format");
    if (!format.ok()) return format.error();
    Result<std::optional<std::string>> tz = p.GetOptionalString("tz");
    if (!tz.ok()) return tz.error();
    // Resolved once during construction, so an unknown zone name fails before any value is
    // formatted and the lookup is not repeated for each value.
    std::optional<Zone> zone;
    if (tz->has_value()) {
      Result<Zone> z = ZoneParam(**tz);
      if (!z.ok()) return z.error();
      zone = *z;
    }
    return tq::TimestampMethod(
        [directives, zone, format = *format](const Timestamp& t) -> Result<Value> {
          // Without `tz` the timestamp is formatted in the zone it already has; with it the
          // instant stays the same and only its presentation changes.
          const Timestamp in = zone ? t.In(*zone) : t;
          return Value::String(directives ? timefmt::Strftime(in, format)
                                          : timefmt::FormatLayout(in, format));
        });
  };
}

// Registers a method and its deprecated twin around one function. `per_second` is the number of
// output units in a second and has to divide 10^9 evenly: 1,000 gives a unit of 1,000,000 ns.
Error RegisterUnix(const char* name, const char* deprecated, const char* what, int64_t per_second,
                   const char* example_out) {
  auto s = Spec(std::string("Attempts to format a timestamp value as a unix timestamp") + what +
                "." + kTargetNote);
  auto dep = DeprecatedCopy(s);
  s->Example("", std::string("root.created_at_unix = this.created_at.") + name + "()",
             {{R"({"created_at":"2009-11-10T23:00:00Z"})",
               std::string(R"({"created_at_unix":)") + example_out + "}"}});
  auto fn = OnTimestamp([per_second](const Timestamp& t) -> Result<Value> {
    const I128 ns = NanosOf(t);
    const I128 unit = 1'000'000'000 / per_second;
    I128 q = ns / unit;
    // Rounds down instead of toward zero. Half past one second before the epoch is -1,500,000,000
    // ns, which divides to -1 and is corrected to -2, so units have equal length on both sides of
    // 1970.
    if (ns % unit != 0 && ns < 0) q -= 1;
    return Value::Int(Saturate(q));
  });
  // A failure here returns at once, leaving the deprecated name unregistered.
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2(name, s, fn));
  return tq::RegisterMethodV2(deprecated, dep, fn);
}

}  // namespace

// Registers the methods one after another and returns the first error. Nothing is rolled back, so
// names registered before a failure stay in the environment.
Error RegisterTimestampMethods() {
  // ts_round
  auto round = Spec(
      std::string("Returns the result of rounding a timestamp to the nearest multiple of the "
                  "argument duration (nanoseconds). The rounding behavior for halfway values is "
                  "to round up.") +
      kTargetNote);
  round->Version("1.0.0")
      .Param(tq::NewInt64Param("duration")
                 .Description("A duration measured in nanoseconds to round by."))
      .Example(
          "Use the method `parse_duration` to convert a duration string into an integer "
          "argument.",
          "root.created_at_hour = this.created_at.ts_round(\"1h\".parse_duration())",
          {{R"({"created_at":"2020-08-14T05:54:23Z"})",
            R"({"created_at_hour":"2020-08-14T06:00:00Z"})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("ts_round", round, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        Result<int64_t> d = p.GetInt64("duration");
        if (!d.ok()) return d.error();
        const int64_t dur = *d;
        return tq::TimestampMethod([dur](const Timestamp& t) -> Result<Value> {
          // Zero or a negative duration returns the timestamp unchanged, which also keeps a zero
          // divisor out of the remainder below.
          if (dur <= 0) return Value::Time(t);
          // Measured from 0001-01-01T00:00:00Z.
          const I128 since = NanosOf(t) + I128(62'135'596'800) * 1'000'000'000;
          // The remainder is the distance past the previous multiple. For 05:54:23 and one hour it
          // is 3,263 s; twice that is not below 3,600, so 337 s are added to reach 06:00:00.
          // Instants before year 1 give a negative remainder, which is shifted into range. The
          // starting point matters for durations that do not divide a day: seven days lands on
          // Mondays in UTC.
          I128 r = since % dur;
          if (r < 0) r += dur;
          // Exactly half is not below the duration, so it rounds up. A remainder of zero takes the
          // first branch and leaves the instant alone.
          Result<Timestamp> out = r + r < dur ? AddNanos(t, -r) : AddNanos(t, dur - r);
          if (!out.ok()) return out.error();
          return Value::Time(*out);
        });
      }));

  // ts_tz
  auto tz = Spec(std::string("Returns the result of converting a timestamp to a specified "
                             "timezone.") +
                 kTargetNote);
  tz->Version("1.0.0")
      .Param(tq::NewStringParam("tz").Description(
          "The timezone to change to. If set to \"UTC\" then the timezone will be UTC. If set "
          "to \"Local\" then the local timezone will be used. Otherwise, the argument is taken "
          "to be a location name corresponding to a file in the IANA Time Zone database, such "
          "as \"America/New_York\"."))
      .Example("", "root.created_at_utc = this.created_at.ts_tz(\"UTC\")",
               {{R"({"created_at":"2021-02-03T17:05:06+01:00"})",
                 R"({"created_at_utc":"2021-02-03T16:05:06Z"})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("ts_tz", tz, [](const tq::ParsedParams& p) -> Result<tq::Method> {
        Result<std::string> name = p.GetString("tz");
        if (!name.ok()) return name.error();
        // Looking the zone up here makes an unknown name fail on construction, and the returned
        // method carries the resolved zone.
        Result<Zone> z = ZoneParam(*name);
        if (!z.ok()) return z.error();
        const Zone zone = *z;
        return tq::TimestampMethod(
            [zone](const Timestamp& t) -> Result<Value> { return Value::Time(t.In(zone)); });
      }));

  // ts_add_iso8601, ts_sub_iso8601
  for (bool sub : {false, true}) {
    // Both methods share one body and differ in name, wording and sign. Neither has a deprecated
    // twin.
    auto s = Spec(std::string("Parse parameter string as ISO 8601 period and ") +
                  (sub ? "subtract it from" : "add it to") +
                  " value with high precision for units larger than an hour." + kTargetNote);
    s->Param(tq::NewStringParam("duration").Description("Duration in ISO 8601 format"));
    VT_RETURN_IF_ERROR(tq::RegisterMethodV2(sub ? "ts_sub_iso8601" : "ts_add_iso8601", s,
                                            [sub](const tq::ParsedParams& p) -> Result<tq::Method> {
                                              Result<std::string> text = p.GetString("duration");
                                              if (!text.ok()) return text.error();
                                              Result<Period> period = ParsePeriod(*text);
                                              if (!period.ok()) return period.error();
                                              Period per = *period;
                                              // Subtraction is addition of the negated period, so
                                              // months and years follow the same calendar rules in
                                              // both directions. A zero period keeps its cleared
                                              // sign.
                                              if (sub && !per.IsZero())
                                                per.negative = !per.negative;
                                              return tq::TimestampMethod(
                                                  [per](const Timestamp& t) -> Result<Value> {
                                                    Result<Timestamp> out = AddPeriod(t, per);
                                                    if (!out.ok()) return out.error();
                                                    return Value::Time(*out);
                                                  });
                                            }));
  }

  // parse_duration
  auto pd = Spec(
      "Attempts to parse a string as a duration and returns an integer of nanoseconds. A "
      "duration string is a possibly signed sequence of decimal numbers, each with an optional "
      "fraction and a unit suffix, such as \"300ms\", \"-1.5h\" or \"2h45m\". Valid time units "
      "are \"ns\", \"us\" (or \"µs\"), \"ms\", \"s\", \"m\", \"h\".");
  pd->Example("", "root.delay_for_ns = this.delay_for.parse_duration()",
              {{R"({"delay_for":"50us"})", R"({"delay_for_ns":50000})"}})
      .Example("", "root.delay_for_s = this.delay_for.parse_duration() / 1000000000",
               {{R"({"delay_for":"2h"})", R"({"delay_for_s":7200})"}});
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("parse_duration", pd, [](const tq::ParsedParams&) -> Result<tq::Method> {
        // The duration is the method's target and not a parameter, so it is parsed on evaluation,
        // and a malformed text fails for that value alone.
        return tq::StringMethod([](std::string_view s) -> Result<Value> {
          Result<int64_t> d = ParseDuration(s);
          if (!d.ok()) return d.error();
          return Value::Int(*d);
        });
      }));

  // parse_duration_iso8601
  auto pdi = Spec(
      "Attempts to parse a string using ISO-8601 rules as a duration and returns an integer of "
      "nanoseconds. A duration string is represented by the format \"P[n]Y[n]M[n]DT[n]H[n]M[n]S\" "
      "or \"P[n]W\". In these representations, the \"[n]\" is replaced by the value for each of "
      "the date and time elements that follow the \"[n]\". For example, \"P3Y6M4DT12H30M5S\" "
      "represents a duration of \"three years, six months, four days, twelve hours, thirty "
      "minutes, and five seconds\". The last field of the format allows fractions with one "
      "decimal place, so \"P3.5S\" will return 3500000000ns. Any additional decimals will be "
      "truncated.");
  pdi->Example("Arbitrary ISO-8601 duration string to nanoseconds:",
               "root.delay_for_ns = this.delay_for.parse_duration_iso8601()",
               {{R"({"delay_for":"P3Y6M4DT12H30M5S"})", R"({"delay_for_ns":110839937000000000})"}})
      .Example("Two hours ISO-8601 duration string to seconds:",
               "root.delay_for_s = this.delay_for.parse_duration_iso8601() / 1000000000",
               {{R"({"delay_for":"PT2H"})", R"({"delay_for_s":7200})"}})
      .Example("Two and a half seconds ISO-8601 duration string to seconds:",
               "root.delay_for_s = this.delay_for.parse_duration_iso8601() / 1000000000",
               {{R"({"delay_for":"PT2.5S"})", R"({"delay_for_s":2.5})"}});
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2(
      "parse_duration_iso8601", pdi, [](const tq::ParsedParams&) -> Result<tq::Method> {
        return tq::StringMethod([](std::string_view s) -> Result<Value> {
          Result<Period> p = ParsePeriod(s);
          if (!p.ok()) return p.error();
          // Uses average lengths for years and months, unlike ts_add_iso8601 with whole date
          // fields. A period too long for int64 nanoseconds, such as "P300Y", gives the int64
          // maximum and not an error.
          return Value::Int(Saturate(PeriodNanos(*p)));
        });
      }));

  // ts_parse, parse_timestamp
  auto parse = Spec(
      "Attempts to parse a string as a timestamp following a specified format and outputs a "
      "timestamp, which can then be fed into methods such as `ts_format`.\n\nThe input format is "
      "defined by showing how the reference time, defined to be Mon Jan 2 15:04:05 -0700 MST "
      "2006, would be displayed if it were the value. For an alternative way to specify formats "
      "check out the `ts_strptime` method.");
  parse->Param(tq::NewStringParam("format").Description("The format of the target string."));
  // The position matters: after the parameter, which the twin needs, and before the example, which
  // uses the current name.
  auto parse_dep = DeprecatedCopy(parse);
  parse->Example("", "root.doc.timestamp = this.doc.timestamp.ts_parse(\"2006-Jan-02\")",
                 {{R"({"doc":{"timestamp":"2020-Aug-14"}})",
                   R"({"doc":{"timestamp":"2020-08-14T00:00:00Z"}})"}});
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2("ts_parse", parse, ParseCtor(false, false)));
  // Same parsing as ts_parse, but the result is text, so the two names are not interchangeable
  // where a mapping expects a timestamp value.
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2("parse_timestamp", parse_dep, ParseCtor(false, true)));

  // ts_strptime, parse_timestamp_strptime
  auto strptime = Spec(
      "Attempts to parse a string as a timestamp following a specified strptime-compatible "
      "format and outputs a timestamp, which can then be fed into `ts_format`.");
  strptime->Param(tq::NewStringParam("format").Description("The format of the target string."));
  auto strptime_dep = DeprecatedCopy(strptime);
  strptime
      ->Example(
          "The format consists of zero or more conversion specifiers and ordinary "
          "characters (except `%`). All ordinary characters are copied to the output "
          "string without modification. Each directive begins with a `%` "
          "character followed by the character that determines the behaviour of the "
          "specifier. Please refer to man 3 strptime for the list of format specifiers.",
          "root.doc.timestamp = this.doc.timestamp.ts_strptime(\"%Y-%b-%d\")",
          {{R"({"doc":{"timestamp":"2020-Aug-14"}})",
            R"({"doc":{"timestamp":"2020-08-14T00:00:00Z"}})"}})
      .Example(
          "As an extension, `%f` parses fractional seconds with microsecond "
          "precision.",
          "root.doc.timestamp = this.doc.timestamp.ts_strptime(\"%Y-%b-%d %H:%M:%S.%f\")",
          {{R"({"doc":{"timestamp":"2020-Aug-14 11:50:26.371000"}})",
            R"({"doc":{"timestamp":"2020-08-14T11:50:26.371Z"}})"}});
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2("ts_strptime", strptime, ParseCtor(true, false)));
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("parse_timestamp_strptime", strptime_dep, ParseCtor(true, true)));

  // ts_format, format_timestamp
  auto format = Spec(
      std::string("Attempts to format a timestamp value as a string according to a specified "
                  "format, or RFC 3339 by default. Timestamp values can either be a numerical "
                  "unix time in seconds (with up to nanosecond precision via decimals), or a "
                  "string in RFC 3339 format.\n\nThe output format is defined by showing how the "
                  "reference time, defined to be Mon Jan 2 15:04:05 -0700 MST 2006, would be "
                  "displayed if it were the value. For an alternative way to specify formats "
                  "check out the `ts_strftime` method."));
  format
      ->Param(tq::NewStringParam("format")
                  .Description("The output format to use.")
                  .Default(Value::String(kDefaultLayout)))
      .Param(tq::NewStringParam("tz")
                 .Description("An optional timezone to use, otherwise the timezone of the input "
                              "string is used, or in the case of unix timestamps the local "
                              "timezone is used.")
                 .Optional());
  // Copied once both parameters are in place, so the twin has the same default layout and the same
  // optional `tz`.
  auto format_dep = DeprecatedCopy(format);
  format->Example("", "root.something_at = (this.created_at + 300).ts_format()")
      .Example(
          "An optional string argument can be used in order to specify the output format "
          "of the timestamp. The format is defined by showing how the reference time, "
          "defined to be Mon Jan 2 15:04:05 -0700 MST 2006, would be displayed if it were "
          "the value.",
          "root.something_at = (this.created_at + 300).ts_format(\"2006-Jan-02 15:04:05\")")
      .Example(
          "A second optional string argument can also be used in order to specify a "
          "timezone, otherwise the timezone of the input string is used, or in the case of "
          "unix timestamps the local timezone is used.",
          "root.something_at = this.created_at.ts_format(format: \"2006-Jan-02 15:04:05\", "
          "tz: \"UTC\")",
          {{R"({"created_at":1597405526})", R"({"something_at":"2020-Aug-14 11:45:26"})"},
           {R"({"created_at":"2020-08-14T11:50:26.371Z"})",
            R"({"something_at":"2020-Aug-14 11:50:26"})"}})
      .Example(
          "And `ts_format` supports up to nanosecond precision with floating point "
          "timestamp values.",
          "root.something_at = this.created_at.ts_format(\"2006-Jan-02 15:04:05.999999\", "
          "\"UTC\")",
          {{R"({"created_at":1597405526.123456})",
            R"({"something_at":"2020-Aug-14 11:45:26.123456"})"},
           {R"({"created_at":"2020-08-14T11:50:26.371Z"})",
            R"({"something_at":"2020-Aug-14 11:50:26.371"})"}});
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2("ts_format", format, FormatCtor(false)));
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2("format_timestamp", format_dep, FormatCtor(false)));

  // ts_strftime, format_timestamp_strftime
  auto strftime = Spec(
      "Attempts to format a timestamp value as a string according to a specified "
      "strftime-compatible format. Timestamp values can either be a numerical unix time in "
      "seconds (with up to nanosecond precision via decimals), or a string in RFC 3339 format.");
  strftime->Param(tq::NewStringParam("format").Description("The output format to use."))
      .Param(tq::NewStringParam("tz")
                 .Description("An optional timezone to use, otherwise the timezone of the input "
                              "string is used.")
                 .Optional());
  auto strftime_dep = DeprecatedCopy(strftime);
  strftime
      ->Example(
          "The format consists of zero or more conversion specifiers and ordinary "
          "characters (except `%`). All ordinary characters are copied to the output "
          "string without modification. Each directive begins with `%` "
          "character followed by the character that determines the behaviour of the "
          "specifier. Please refer to man 3 strftime for the list of format specifiers.",
          "root.something_at = (this.created_at + 300).ts_strftime(\"%Y-%m-%d %H:%M:%S\")")
      .Example(
          "A second optional string argument can also be used in order to specify a "
          "timezone, otherwise the timezone of the input string is used, or in the case of "
          "unix timestamps the local timezone is used.",
          "root.something_at = this.created_at.ts_strftime(\"%Y-%b-%d %H:%M:%S\", \"UTC\")",
          {{R"({"created_at":1597405526})", R"({"something_at":"2020-Aug-14 11:45:26"})"},
           {R"({"created_at":"2020-08-14T11:50:26.371Z"})",
            R"({"something_at":"2020-Aug-14 11:50:26"})"}})
      .Example(
          "As an extension, `%f` gives zero-padded microseconds; the E and O "
          "modifier characters are not supported.",
          "root.something_at = this.created_at.ts_strftime(\"%Y-%b-%d %H:%M:%S.%f\", "
          "\"UTC\")",
          {{R"({"created_at":1597405526})", R"({"something_at":"2020-Aug-14 11:45:26.000000"})"},
           {R"({"created_at":"2020-08-14T11:50:26.371Z"})",
            R"({"something_at":"2020-Aug-14 11:50:26.371000"})"}});
  VT_RETURN_IF_ERROR(tq::RegisterMethodV2("ts_strftime", strftime, FormatCtor(true)));
  // Here the twin differs from the current name in its documentation and status alone, since both
  // constructors get the same flag.
  VT_RETURN_IF_ERROR(
      tq::RegisterMethodV2("format_timestamp_strftime", strftime_dep, FormatCtor(true)));

  // Unix numbers
  VT_RETURN_IF_ERROR(RegisterUnix("ts_unix", "format_timestamp_unix", "", 1, "1257894000"));
  VT_RETURN_IF_ERROR(RegisterUnix("ts_unix_milli", "format_timestamp_unix_milli",
                                  " in milliseconds", 1'000, "1257894000000"));
  VT_RETURN_IF_ERROR(RegisterUnix("ts_unix_micro", "format_timestamp_unix_micro",
                                  " in microseconds", 1'000'000, "1257894000000000"));
  // The unit is a single nanosecond, so no rounding takes place, but this variant is the first to
  // reach the int64 limits and be clamped.
  VT_RETURN_IF_ERROR(RegisterUnix("ts_unix_nano", "format_timestamp_unix_nano", " in nanoseconds",
                                  1'000'000'000, "1257894000000000000"));

  // ts_sub
  auto sub = Spec(std::string("Returns the difference in nanoseconds between the target "
                              "timestamp (t1) and the timestamp provided as a parameter (t2). "
                              "The `ts_add_iso8601` method can be used in order to add "
                              "different types of durations to a timestamp.") +
                  kTargetNote);
  sub->Version("1.0.0")
      .Param(tq::NewTimestampParam("t2").Description(
          "The second timestamp to be subtracted from the method target."))
      .Example(
          "Use the `.abs()` method in order to calculate an absolute duration between two "
          "timestamps.",
          "root.between = this.started_at.ts_sub(\"2020-08-14T05:54:23Z\").abs()",
          {{R"({"started_at":"2020-08-13T05:54:23Z"})", R"({"between":86400000000000})"}});
  return tq::RegisterMethodV2("ts_sub", sub, [](const tq::ParsedParams& p) -> Result<tq::Method> {
    // The second timestamp is a parameter, so a value that cannot be read as one fails during
    // construction, before the target is looked at.
    Result<Timestamp> t2 = p.GetTimestamp("t2");
    if (!t2.ok()) return t2.error();
    const Timestamp other = *t2;
    return tq::TimestampMethod([other](const Timestamp& t) -> Result<Value> {
      // Positive when the target is the later instant. A target one day before `t2` gives
      // -86,400,000,000,000, which is why the example applies abs(). The subtraction runs in 128
      // bits and is clamped only at the end; zones play no part, as both sides are counted from
      // the epoch.
      return Value::Int(Saturate(NanosOf(t) - NanosOf(other)));
    });
  });
}

}  // namespace morva::impl::pure
