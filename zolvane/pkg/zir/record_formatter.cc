/*
 * Compiles a layout string with percent and backslash escapes into a list of closures, then
 * formats a record by running them in order on one output buffer. The parser walks the layout
 * once, gathers plain text, and turns that text into a step before it handles an escape that adds
 * its own, so output follows layout order. Layout mistakes are reported while compiling; a step
 * that lacks its record or partition at run time writes <nil> instead. Timestamps are split into
 * UTC calendar fields that the strftime and reference-time writers share. Header escapes compile a
 * nested formatter and run it once per header.
 */
#include "zolvane/pkg/zir/record_formatter.h"

#include <cstring>

#include "pkg/core/base64.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/utf8.h"

namespace zolvane::zir {

using vt::core::Error;
using vt::core::Result;
using vt::core::Sprintf;

namespace {

using numWriter = std::function<void(std::string&, int64_t)>;
using bytesWriter = std::function<void(std::string&, std::string_view)>;

// ---- calendar ----

struct civil {
  int64_t year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int yday = 0;   // 0-365
  int wday = 4;   // 0 Sunday
  int hour = 0, min = 0, sec = 0;
  int64_t nsec = 0;
  int64_t unix = 0;  // seconds
};

// Rounds towards negative infinity, where C++ division truncates towards zero: -1 / 86400 is 0,
// corrected here to -1, so an instant just before 1970 falls on the previous day. b must not be
// zero.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Splits a nanosecond count since 1970 into UTC fields, with no time zone or leap seconds applied.
civil toCivil(vt::core::WallTime t) {
  int64_t ns = t.time_since_epoch().count();
  civil c;
  // Flooring keeps nsec within 0 to 999999999 before 1970 as well: a count of -1 gives unix -1 and
  // nsec 999999999.
  c.unix = floorDiv(ns, 1000000000);
  c.nsec = ns - c.unix * 1000000000;
  int64_t days = floorDiv(c.unix, 86400);
  int64_t sod = c.unix - days * 86400;
  c.hour = static_cast<int>(sod / 3600);
  c.min = static_cast<int>(sod / 60 % 60);
  c.sec = static_cast<int>(sod % 60);
  // days % 7 lies between -6 and 6, so adding 11, which is Thursday's 4 plus 7, keeps the sum
  // positive. Day 0 gives 4, and day -1 gives 10 % 7 = 3, a Wednesday.
  c.wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  // Days to a proleptic Gregorian date, in eras of 400 years.
  int64_t z = days + 719468;
  // The offset 719468 moves day zero to 1 March of year 0, so a year here starts in March and its
  // leap day comes last. An era is 146097 days. Day 0 gives era 4 and doe 135080, the day within
  // the era.
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  // The divisions take out the leap days before dividing by 365. For doe 135080 that is (135080 -
  // 92 + 3 - 0) / 365 = 369, which leaves doy 306, counted from 1 March.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 is the length of the five months from March to July. doy
  // 306 gives mp 10, which becomes day 1 of month 1.
  int64_t mp = (5 * doy + 2) / 153;
  c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close a year that began in March, so they belong to the next calendar
  // year: 369 + 4 * 400 + 1 = 1970.
  c.year = yoe + era * 400 + (c.month <= 2 ? 1 : 0);
  static const int kCum[] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  // The table holds the days before each month of a common year; after February a leap year adds
  // one. 1 March 2024 gives 59 + 1 - 1 + 1 = 60.
  c.yday = kCum[c.month - 1] + c.day - 1 + (c.month > 2 && isLeap(c.year) ? 1 : 0);
  return c;
}

// p gives the weekday of 31 December, Sunday being 0. A year has 53 ISO weeks when it ends on a
// Thursday or when the year before ended on a Wednesday, so that it starts on a Thursday. p(2020)
// is 2510 % 7 = 4, hence 53.
int isoWeeksIn(int64_t y) {
  auto p = [](int64_t x) {
    return ((x + floorDiv(x, 4) - floorDiv(x, 100) + floorDiv(x, 400)) % 7 + 7) % 7;
  };
  return (p(y) == 4 || p(y - 1) == 3) ? 53 : 52;
}

// The ISO 8601 week-numbering year and week.
std::pair<int64_t, int> isoWeek(const civil& c) {
  // ISO weeks start on Monday, so Sunday becomes day 7 instead of 0.
  int isoWday = c.wday == 0 ? 7 : c.wday;
  int week = (c.yday + 1 - isoWday + 10) / 7;
  // The first days of January can belong to the last week of the previous year. 1 January 2021, a
  // Friday, gives (1 - 5 + 10) / 7 = 0, hence week 53 of 2020.
  if (week < 1) return {c.year - 1, isoWeeksIn(c.year - 1)};
  // The last days of December can belong to week 1 of the next year. 31 December 2024, a Tuesday,
  // gives (366 - 2 + 10) / 7 = 53, above the 52 weeks of 2024.
  if (week > isoWeeksIn(c.year)) return {c.year + 1, 1};
  return {c.year, week};
}

// Indexed by civil::wday, so Sunday must stay first. Short names are the first three letters of
// these entries, which is also how the month table is used.
const char* const kDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                             "Thursday", "Friday", "Saturday"};
const char* const kMonths[] = {"January",   "February", "March",    "April",
                               "May",       "June",     "July",     "August",
                               "September", "October",  "November", "December"};

// Pads to widths up to 4 and never cuts a longer value: 7 at width 3 gives 007, while 12345 at
// width 4 stays whole.
void append0Pad(std::string& b, int64_t v, int width) {
  if (width >= 4 && v < 1000) b += '0';
  if (width >= 3 && v < 100) b += '0';
  if (width >= 2 && v < 10) b += '0';
  b += std::to_string(v);
}
void appendSpacePad(std::string& b, int64_t v) {
  if (v < 10) b += ' ';
  b += std::to_string(v);
}
// Hours 0 and 12 both read as 12 on a twelve-hour clock; 13 gives 1.
int hour12(int h) { return h % 12 == 0 ? 12 : h % 12; }

// ---- reference-time layouts ----

void appendFraction(std::string& b, int64_t nsec, int digits, bool trim, char sep) {
  // nsec must lie within 0 to 999999999; with more than nine digits the padding length 9 -
  // f.size() would wrap around. Padding puts each digit in its decimal place: 5000000 becomes
  // 005000000.
  std::string f = std::to_string(nsec);
  f.insert(0, 9 - f.size(), '0');
  // Cuts rather than rounds: 123999999 with three digits gives 123.
  f.resize(static_cast<size_t>(digits));
  if (trim) {
    while (!f.empty() && f.back() == '0') f.pop_back();
    // A trimmed fraction of zero drops its separator too, so a whole second leaves no dangling
    // dot.
    if (f.empty()) return;
  }
  b += sep;
  b += f;
}

// Writes c in the shape of an example time. At each position the first matching element is written
// and skipped, and a byte that starts no element is copied as it stands.
void refTimeAppend(std::string& b, std::string_view layout, const civil& c) {
  auto starts = [&](size_t i, std::string_view s) { return layout.substr(i, s.size()) == s; };
  for (size_t i = 0; i < layout.size();) {
    struct elem {
      std::string_view text;
      std::function<void()> put;
    };
    // The first match wins, so a text must stand before its own prefixes: January before Jan, 2006
    // before 2, 15 before 1, Z07:00 before Z07. If 2 came ahead of 2006, a year would be written
    // as the day of the month.
    const elem elems[] = {
        {"January", [&] { b += kMonths[c.month - 1]; }},
        {"Jan", [&] { b.append(kMonths[c.month - 1], 3); }},
        {"Monday", [&] { b += kDays[c.wday]; }},
        {"Mon", [&] { b.append(kDays[c.wday], 3); }},
        {"MST", [&] { b += "UTC"; }},
        {"2006", [&] { append0Pad(b, c.year, 4); }},
        {"002", [&] { append0Pad(b, c.yday + 1, 3); }},
        {"__2",
         [&] {
           if (c.yday + 1 < 100) b += ' ';
           if (c.yday + 1 < 10) b += ' ';
           b += std::to_string(c.yday + 1);
         }},
        {"_2", [&] { appendSpacePad(b, c.day); }},
        {"01", [&] { append0Pad(b, c.month, 2); }},
        {"02", [&] { append0Pad(b, c.day, 2); }},
        {"03", [&] { append0Pad(b, hour12(c.hour), 2); }},
        {"04", [&] { append0Pad(b, c.min, 2); }},
        {"05", [&] { append0Pad(b, c.sec, 2); }},
        {"06", [&] { append0Pad(b, c.year % 100, 2); }},
        {"15", [&] { append0Pad(b, c.hour, 2); }},
        {"PM", [&] { b += c.hour >= 12 ? "PM" : "AM"; }},
        {"pm", [&] { b += c.hour >= 12 ? "pm" : "am"; }},
        {"Z07:00", [&] { b += 'Z'; }},
        {"Z0700", [&] { b += 'Z'; }},
        {"Z07", [&] { b += 'Z'; }},
        {"-07:00", [&] { b += "+00:00"; }},
        {"-0700", [&] { b += "+0000"; }},
        {"-07", [&] { b += "+00"; }},
        {"1", [&] { b += std::to_string(c.month); }},
        {"2", [&] { b += std::to_string(c.day); }},
        {"3", [&] { b += std::to_string(hour12(c.hour)); }},
        {"4", [&] { b += std::to_string(c.min); }},
        {"5", [&] { b += std::to_string(c.sec); }},
    };
    char ch = layout[i];
    // A dot or comma before a run of 0 or 9 opens a fraction. Zeros keep the full length and nines
    // trim trailing zeros: with nsec 120000000, .000 writes .120 and .999 writes .12.
    if ((ch == '.' || ch == ',') && i + 1 < layout.size() &&
        (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) j++;
      // A run of digits followed by another digit is literal text, not a fraction.
      if (j == layout.size() || layout[j] < '0' || layout[j] > '9') {
        // Limited to nine digits, all that a nanosecond value has; a longer resize would fill up
        // with NUL bytes. The whole run is still consumed from the layout.
        appendFraction(b, c.nsec, static_cast<int>(std::min<size_t>(j - i - 1, 9)), digit == '9',
                       ch);
        i = j;
        continue;
      }
    }
    bool matched = false;
    for (const elem& e : elems) {
      if (starts(i, e.text)) {
        e.put();
        i += e.text.size();
        matched = true;
        break;
      }
    }
    if (!matched) b += layout[i++];
  }
}

}  // namespace

// Appends t in strftime style, with English names and UTC as the zone. Unknown letters do not
// fail; they are copied through.
void strftimeAppendFormat(std::string& b, std::string_view f, vt::core::WallTime t) {
  const civil c = toCivil(t);
  for (size_t i = 0; i < f.size(); i++) {
    if (f[i] != '%') {
      b += f[i];
      continue;
    }
    // A percent sign that ends the format has no letter to select, so it is kept as text.
    if (i + 1 == f.size()) {
      b += '%';
      break;
    }
    char d = f[++i];
    switch (d) {
      case '%':
        b += '%';
        break;
      case '+':
      // Both give the long form, and + adds the zone before the year: the epoch reads Thu Jan  1
      // 00:00:00 UTC 1970. The day is padded with a space, which gives the double gap.
      case 'c':
        b.append(kDays[c.wday], 3);
        b += ' ';
        b.append(kMonths[c.month - 1], 3);
        b += ' ';
        appendSpacePad(b, c.day);
        b += ' ';
        append0Pad(b, c.hour, 2), b += ':', append0Pad(b, c.min, 2), b += ':';
        append0Pad(b, c.sec, 2);
        if (d == '+') b += " UTC";
        b += ' ';
        b += std::to_string(c.year);
        break;
      case 'A':
        b += kDays[c.wday];
        break;
      case 'a':
        b.append(kDays[c.wday], 3);
        break;
      case 'B':
        b += kMonths[c.month - 1];
        break;
      case 'b':
      case 'h':
        b.append(kMonths[c.month - 1], 3);
        break;
      case 'C':
        append0Pad(b, c.year / 100, 2);
        break;
      case 'D':
        append0Pad(b, c.month, 2), b += '/', append0Pad(b, c.day, 2), b += '/';
        append0Pad(b, c.year % 100, 2);
        break;
      case 'd':
        append0Pad(b, c.day, 2);
        break;
      case 'e':
        appendSpacePad(b, c.day);
        break;
      case 'E':
      case 'O':
        // The modifier and a letter right after it are consumed together and write nothing, so %Ey
        // leaves no output.
        if (i + 1 < f.size() &&
            ((f[i + 1] >= 'a' && f[i + 1] <= 'z') || (f[i + 1] >= 'A' && f[i + 1] <= 'Z'))) {
          i++;
        }
        break;
      case 'F':
        b += std::to_string(c.year), b += '-', append0Pad(b, c.month, 2), b += '-';
        append0Pad(b, c.day, 2);
        break;
      case 'G':
        // This is the year the ISO week belongs to, which can differ from %Y near New Year: 1
        // January 2021 gives 2020 here and 53 for %V.
        append0Pad(b, isoWeek(c).first, 4);
        break;
      case 'g':
        append0Pad(b, isoWeek(c).first % 100, 2);
        break;
      case 'H':
        append0Pad(b, c.hour, 2);
        break;
      case 'I':
        append0Pad(b, hour12(c.hour), 2);
        break;
      case 'j':
        append0Pad(b, c.yday + 1, 3);
        break;
      case 'k':
        appendSpacePad(b, c.hour);
        break;
      case 'l':
        appendSpacePad(b, hour12(c.hour));
        break;
      case 'M':
        append0Pad(b, c.min, 2);
        break;
      case 'm':
        append0Pad(b, c.month, 2);
        break;
      case 'n':
        b += '\n';
        break;
      case 'P':
        // The case of the letter runs opposite to the output: %P writes lower case and %p upper
        // case.
        b += c.hour < 12 ? "am" : "pm";
        break;
      case 'p':
        b += c.hour < 12 ? "AM" : "PM";
        break;
      case 'R':
        append0Pad(b, c.hour, 2), b += ':', append0Pad(b, c.min, 2);
        break;
      case 'r':
        append0Pad(b, hour12(c.hour), 2), b += ':', append0Pad(b, c.min, 2), b += ':';
        append0Pad(b, c.sec, 2);
        b += c.hour < 12 ? " AM" : " PM";
        break;
      case 'S':
        append0Pad(b, c.sec, 2);
        break;
      case 's':
        b += std::to_string(c.unix);
        break;
      case 'T':
      case 'X':
        append0Pad(b, c.hour, 2), b += ':', append0Pad(b, c.min, 2), b += ':';
        append0Pad(b, c.sec, 2);
        break;
      case 't':
        b += '\t';
        break;
      case 'U':
        // Weeks start on Sunday, and days before the first Sunday are week 00. For 2021, Friday 1
        // January gives (0 + 7 - 5) / 7 = 0 and Sunday 3 January gives (2 + 7 - 0) / 7 = 1.
        append0Pad(b, (c.yday + 7 - c.wday) / 7, 2);
        break;
      case 'u':
        b += std::to_string(c.wday == 0 ? 7 : c.wday);
        break;
      case 'V':
        append0Pad(b, isoWeek(c).second, 2);
        break;
      case 'W':
        // The same count with weeks starting on Monday; (wday + 6) % 7 turns Monday into 0 and
        // Sunday into 6. Sunday 3 January 2021 stays in week 00, and the Monday after it starts
        // week 01.
        append0Pad(b, (c.yday + 7 - (c.wday + 6) % 7) / 7, 2);
        break;
      case 'w':
        b += std::to_string(c.wday);
        break;
      case 'x':
        // Day comes first here, while %D puts the month first.
        append0Pad(b, c.day, 2), b += '/', append0Pad(b, c.month, 2), b += '/';
        append0Pad(b, c.year % 100, 2);
        break;
      case 'Y':
        append0Pad(b, c.year, 4);
        break;
      case 'y':
        append0Pad(b, c.year % 100, 2);
        break;
      case 'Z':
        b += "UTC";
        break;
      case 'z':
        b += "+0000";
        break;
      default:
        // Keeps the percent sign along with the letter, so an unsupported escape stays visible in
        // the output.
        b += '%';
        b += d;
    }
  }
}

namespace {

// ---- number layouts ----

template <int N>
void appendBig(std::string& b, uint64_t v) {
  // Writes the low N bytes, highest first, and drops the bits above them: 258 in two bytes is 01
  // 02, and 65537 in two bytes is 00 01.
  for (int i = N - 1; i >= 0; i--) b += static_cast<char>(v >> (8 * i));
}
template <int N>
void appendLittle(std::string& b, uint64_t v) {
  for (int i = 0; i < N; i++) b += static_cast<char>(v >> (8 * i));
}
template <int Digits>
void appendHexFixed(std::string& b, uint64_t v) {
  // Writes a fixed number of low hex digits with leading zeros. Higher digits are dropped: 300 is
  // 12c, so two digits give 2c.
  static const char kHex[] = "0123456789abcdef";
  for (int i = Digits - 1; i >= 0; i--) b += kHex[(v >> (4 * i)) & 0xf];
}

// The number layout named up to the first "}", which is consumed.
Result<numWriter> parseNumWriteLayout(std::string_view& in) {
  size_t end = in.find('}');
  if (end == std::string_view::npos) {
    return Error("missing brace end } to close number format layout");
  }
  std::string_view name = in.substr(0, end);
  // The name is consumed before it is checked, so on an unknown name the view has already moved
  // on. timeEscape keeps its own copy of the text for its message.
  in.remove_prefix(end + 1);
  using U = uint64_t;
  if (name == "ascii" || name == "number") {
    return numWriter([](std::string& b, int64_t v) { b += std::to_string(v); });
  }
  if (name == "hex") {
    return numWriter([](std::string& b, int64_t v) {
      // Sixteen hex digits for 64 bits plus the terminating NUL. Negative values print in two's
      // complement, so -1 fills the buffer with sixteen f digits.
      char tmp[17];
      std::snprintf(tmp, sizeof tmp, "%llx", static_cast<unsigned long long>(v));
      b += tmp;
    });
  }
  // The number in the name is a width in bits, four to a digit: hex16 writes four digits, so 10
  // becomes 000a.
  if (name == "hex4")
    return numWriter([](std::string& b, int64_t v) { appendHexFixed<1>(b, U(v)); });
  if (name == "hex8")
    return numWriter([](std::string& b, int64_t v) { appendHexFixed<2>(b, U(v)); });
  if (name == "hex16")
    return numWriter([](std::string& b, int64_t v) { appendHexFixed<4>(b, U(v)); });
  if (name == "hex32")
    return numWriter([](std::string& b, int64_t v) { appendHexFixed<8>(b, U(v)); });
  if (name == "hex64")
    return numWriter([](std::string& b, int64_t v) { appendHexFixed<16>(b, U(v)); });
  // A single byte has no byte order, so the names share one writer, which keeps the low eight
  // bits.
  if (name == "big8" || name == "little8" || name == "byte") {
    return numWriter([](std::string& b, int64_t v) { b += static_cast<char>(v); });
  }
  if (name == "big16") return numWriter([](std::string& b, int64_t v) { appendBig<2>(b, U(v)); });
  if (name == "big32") return numWriter([](std::string& b, int64_t v) { appendBig<4>(b, U(v)); });
  if (name == "big64") return numWriter([](std::string& b, int64_t v) { appendBig<8>(b, U(v)); });
  if (name == "little16")
    return numWriter([](std::string& b, int64_t v) { appendLittle<2>(b, U(v)); });
  if (name == "little32")
    return numWriter([](std::string& b, int64_t v) { appendLittle<4>(b, U(v)); });
  if (name == "little64")
    return numWriter([](std::string& b, int64_t v) { appendLittle<8>(b, U(v)); });
  if (name == "bool") {
    return numWriter([](std::string& b, int64_t v) { b += v != 0 ? "true" : "false"; });
  }
  return Error(Sprintf("invalid output number layout %q", name));
}

// ---- delimited blocks and unpacking ----

// The content of a block opened by a run of one delimiter character and closed by the same run
// of its match; the block and its closing run are consumed.
Result<std::string_view> nomOpenClose(std::string_view& in) {
  // Repeating the opening character lets the content hold shorter runs of the closing one: {{a}b}}
  // yields a}b, since the search is for two braces together. On an error the view is left where it
  // was.
  if (in.empty()) return Error("empty layout");
  char open = in[0];
  size_t run = 0;
  while (run < in.size() && in[run] == open) run++;
  char close = open == '(' ? ')' : open == '[' ? ']' : open == '{' ? '}' : open;
  std::string closing(run, close);
  // The search starts after the opening run; otherwise a delimiter that closes itself, such as #,
  // would match its own opening.
  size_t end = in.find(closing, run);
  if (end == std::string_view::npos) return Error(Sprintf("missing end delim %q", closing));
  std::string_view content = in.substr(run, end - run);
  in.remove_prefix(end + run);
  return content;
}

using unpackStep = std::function<size_t(std::string&, std::string_view)>;

template <class T>
unpackStep unpackNum(bool big) {
  // The byte order is captured by value, so each step keeps the order in force when its letter was
  // parsed: <h>h reads one little-endian and then one big-endian number.
  return [big](std::string& b, std::string_view in) -> size_t {
    constexpr size_t n = sizeof(T);
    // Too little input writes a note and uses up the rest, so formatting goes on and later steps
    // see an empty view.
    if (in.size() < n) {
      b += Sprintf("%%!%%s(have %d bytes, need %d)", in.size(), n);
      return in.size();
    }
    uint64_t v = 0;
    for (size_t i = 0; i < n; i++) {
      // Picks the most significant byte first in both orders: the bytes 01 02 give 258 in
      // big-endian and 513 in little-endian.
      size_t at = big ? i : n - 1 - i;
      v = (v << 8) | static_cast<uint8_t>(in[at]);
    }
    // The cast to T restores sign and width: ff ff is -1 as int16_t and 65535 as uint16_t.
    // Eight-bit types are promoted to int, so they print as numbers rather than characters.
    b += std::to_string(static_cast<T>(v));
    return n;
  };
}

// Turns each layout letter into one step, apart from < and >, which set the byte order for the
// numbers after them, and x. Numbers are little-endian until a > is seen.
Result<bytesWriter> parseUnpack(std::string_view layout) {
  std::vector<unpackStep> steps;
  bool big = false;
  bool sawEnd = false;
  for (char ch : layout) {
    // Both s and $ use up the whole input, so a letter after them would have nothing left to read
    // and is refused.
    if (sawEnd) return Error("already saw end-of-input parsing character");
    switch (ch) {
      case '<':
        big = false;
        break;
      case '>':
        big = true;
        break;
      case 'x':
        // Adds no step, so it neither reads input nor writes output.
        break;
      case 'b':
        steps.push_back(unpackNum<int8_t>(big));
        break;
      case 'B':
        steps.push_back(unpackNum<uint8_t>(big));
        break;
      case 'h':
        steps.push_back(unpackNum<int16_t>(big));
        break;
      case 'H':
        steps.push_back(unpackNum<uint16_t>(big));
        break;
      case 'i':
        steps.push_back(unpackNum<int32_t>(big));
        break;
      case 'I':
        steps.push_back(unpackNum<uint32_t>(big));
        break;
      case 'q':
        steps.push_back(unpackNum<int64_t>(big));
        break;
      case 'Q':
        steps.push_back(unpackNum<uint64_t>(big));
        break;
      case 'c':
      case '.':
        steps.push_back([](std::string& b, std::string_view in) -> size_t {
          if (in.empty()) {
            b += "%!c(no bytes available)";
            return 0;
          }
          b += in[0];
          return 1;
        });
        break;
      case 's':
        sawEnd = true;
        steps.push_back([](std::string& b, std::string_view in) -> size_t {
          b += in;
          return in.size();
        });
        break;
      case '$':
        sawEnd = true;
        steps.push_back([](std::string& b, std::string_view in) -> size_t {
          // A leftover is reported inside the output, not as an error, since the formatter has no
          // way to fail at run time.
          if (!in.empty()) b += "%!$(not end-of-input)";
          return in.size();
        });
        break;
      default:
        return Error(Sprintf("invalid unpack parsing character %s", std::string(1, ch)));
    }
  }
  return bytesWriter([steps = std::move(steps)](std::string& b, std::string_view in) {
    // Each step returns how many bytes it used, never more than it was given, so remove_prefix
    // stays in range. Input left after the last step is ignored: the layout B over the text ab
    // writes 97.
    for (const unpackStep& s : steps) in.remove_prefix(s(b, in));
  });
}

void appendBase64(std::string& b, std::string_view in, bool pad) {
  vt::core::AppendBase64(&b, in, vt::core::Base64Alphabet::kStd, pad);
}

void appendHex(std::string& b, std::string_view in) {
  static const char kHex[] = "0123456789abcdef";
  size_t at = b.size();
  b.resize(at + 2 * in.size());
  for (size_t i = 0; i < in.size(); i++) {
    // The cast to uint8_t matters where char is signed: a byte from 80 up would otherwise be
    // negative and index outside the table.
    b[at + 2 * i] = kHex[static_cast<uint8_t>(in[i]) >> 4];
    b[at + 2 * i + 1] = kHex[static_cast<uint8_t>(in[i]) & 0xf];
  }
}

// A null key formats like an empty one; the output does not tell them apart.
std::string_view keyOf(const Record& r) { return r.Key ? std::string_view(*r.Key) : ""; }
std::string_view valueOf(const Record& r) { return r.Value ? std::string_view(*r.Value) : ""; }

// Reads a signed 8-bit hexadecimal pair ("41", "-1", "+7").
Result<uint8_t> parseHexPair(std::string_view pair) {
  std::string_view digits = pair;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // A sign with nothing after it is refused as well.
  if (digits.empty()) return Error(Sprintf("parsing %q: invalid syntax", pair));
  int v = 0;
  for (char ch : digits) {
    int d = ch >= '0' && ch <= '9'   ? ch - '0'
            : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10
            : ch >= 'A' && ch <= 'F' ? ch - 'A' + 10
                                     : -1;
    if (d < 0) return Error(Sprintf("parsing %q: invalid syntax", pair));
    v = v * 16 + d;
  }
  if (neg) v = -v;
  // Two digits can reach 255, but the signed range ends at 127: 7f passes, 80 is refused, and the
  // byte ff is written as -1. The caller passes two characters, so v cannot overflow on the way.
  if (v > 127 || v < -128) return Error(Sprintf("parsing %q: value out of range", pair));
  return static_cast<uint8_t>(static_cast<int8_t>(v));
}

}  // namespace

// Compiles a layout into the steps of a formatter.
class layoutParser {
 public:
  explicit layoutParser(RecordFormatter& f) : f_(f) {}

  Error parse(std::string_view layout);

 private:
  // Turns the gathered text into a single step. It has to run before another step is added, or the
  // text would come out after that step's output.
  void flush() {
    if (lit_.empty()) return;
    f_.fns.push_back(
        [s = std::move(lit_)](std::string& b, const FetchPartition*, const Record*) { b += s; });
    // A moved-from string has unspecified content, so it is emptied before more text is gathered.
    lit_.clear();
  }
  void add(RecordFormatter::step s) { f_.fns.push_back(std::move(s)); }
  Error slash(std::string_view& in);
  Error escape(char esc, bool brace, std::string_view& in);
  Error numEscape(bool brace, std::string_view& in, std::function<int64_t(const Record&)> get);
  Error partEscape(bool brace, std::string_view& in,
                   std::function<int64_t(const FetchPartition&)> get);
  Error bytesEscape(char esc, bool brace, std::string_view& in,
                    std::function<std::string_view(const Record&)> get);
  Error timeEscape(bool brace, std::string_view& in);
  Error counterEscape(bool brace, std::string_view& in);
  Error attrEscape(bool brace, std::string_view& in);
  Error headerEscape(bool brace, std::string_view& in);

  // Borrowed from New, which keeps the formatter alive while the parser runs.
  RecordFormatter& f_;
  std::string lit_;
};

// Stops at the first mistake and returns it. Steps added before that stay in the formatter, which
// New then discards.
Error layoutParser::parse(std::string_view in) {
  while (!in.empty()) {
    char ch = in[0];
    if (ch == '\\') {
      in.remove_prefix(1);
      if (Error err = slash(in)) return err;
      continue;
    }
    if (ch != '%') {
      lit_ += ch;
      in.remove_prefix(1);
      continue;
    }
    in.remove_prefix(1);
    if (in.empty()) return Error("invalid escape sequence at end of layout string");
    char esc = in[0];
    // %%, %{ and %} stand for the plain character and join the surrounding text. The brace forms
    // let a nested header layout hold a brace that headerEscape does not count.
    if (esc == '%' || esc == '{' || esc == '}') {
      lit_ += esc;
      in.remove_prefix(1);
      continue;
    }
    // A brace counts as an option block only if something follows it. A layout ending in %v{
    // therefore writes the value and then a literal brace.
    bool brace = in.size() >= 3 && in[1] == '{';
    std::string_view rest = in;  // for the error naming the escape character
    in.remove_prefix(brace ? 2 : 1);
    flush();
    // The byte begins a multi-byte character, so the whole character is decoded for the message
    // instead of quoting a broken piece. The cast is needed where char is signed.
    if (static_cast<uint8_t>(esc) >= 0x80) {
      vt::core::DecodedRune r = vt::core::DecodeRune(rest, 0);
      return Error(Sprintf("unknown escape sequence %%%s", rest.substr(0, r.len)));
    }
    if (Error err = escape(esc, brace, in)) return err;
  }
  // Text after the last escape has no later escape to push it out.
  flush();
  return {};
}

Error layoutParser::slash(std::string_view& in) {
  if (in.empty()) return Error("invalid slash escape at end of delim string");
  char ch = in[0];
  in.remove_prefix(1);
  switch (ch) {
    case '\\':
      lit_ += '\\';
      return {};
    case 'n':
      lit_ += '\n';
      return {};
    case 'r':
      lit_ += '\r';
      return {};
    case 't':
      lit_ += '\t';
      return {};
    case 'x': {
      if (in.size() < 2) {
        return Error("invalid non-terminated hex escape sequence at end of delim string");
      }
      std::string_view pair = in.substr(0, 2);
      in.remove_prefix(2);
      Result<uint8_t> v = parseHexPair(pair);
      if (!v.ok()) {
        return Error(Sprintf("unable to parse hex escape sequence %q: %v", pair, v.error()));
      }
      lit_ += static_cast<char>(*v);
      return {};
    }
    default: {
      // The first byte was already taken off, so the view steps back over it to decode the whole
      // character. That byte belongs to the same layout buffer, and only r.len - 1 bytes remain to
      // be skipped.
      std::string_view all(in.data() - 1, in.size() + 1);
      vt::core::DecodedRune r = vt::core::DecodeRune(all, 0);
      in.remove_prefix(r.len - 1);
      return Error(Sprintf("unknown slash escape sequence %q", all.substr(0, r.len)));
    }
  }
}

// Builds a step that writes a number taken from the record by get, in decimal or in the layout
// named in braces. The layout is parsed now, so a bad name fails while compiling and not while
// formatting.
Error layoutParser::numEscape(bool brace, std::string_view& in,
                              std::function<int64_t(const Record&)> get) {
  numWriter w = [](std::string& b, int64_t v) { b += std::to_string(v); };
  if (brace) {
    Result<numWriter> parsed = parseNumWriteLayout(in);
    if (!parsed.ok()) return parsed.error();
    w = std::move(*parsed);
  }
  add([w = std::move(w), get = std::move(get)](std::string& b, const FetchPartition*,
                                               const Record* r) {
    if (!r) {
      b += "<nil>";
      return;
    }
    w(b, get(*r));
  });
  return {};
}

// Reads from the partition instead of the record. AppendFormat and nested header formatters pass
// no partition, so there this step writes <nil>.
Error layoutParser::partEscape(bool brace, std::string_view& in,
                               std::function<int64_t(const FetchPartition&)> get) {
  numWriter w = [](std::string& b, int64_t v) { b += std::to_string(v); };
  if (brace) {
    Result<numWriter> parsed = parseNumWriteLayout(in);
    if (!parsed.ok()) return parsed.error();
    w = std::move(*parsed);
  }
  add([w = std::move(w), get = std::move(get)](std::string& b, const FetchPartition* p,
                                               const Record*) {
    if (!p) {
      b += "<nil>";
      return;
    }
    w(b, get(*p));
  });
  return {};
}

Error layoutParser::bytesEscape(char esc, bool brace, std::string_view& in,
                                std::function<std::string_view(const Record&)> get) {
  bytesWriter w = [](std::string& b, std::string_view v) { b += v; };
  if (brace) {
    const std::string_view after = in;
    // Moves forward only on a match. The keywords include their closing brace, so base64 cannot
    // match the front of base64raw and the order of those tests does not matter.
    auto take = [&](std::string_view s) {
      if (in.substr(0, s.size()) != s) return false;
      in.remove_prefix(s.size());
      return true;
    };
    // Empty braces keep the default writer, so %v{} writes the same raw bytes as %v.
    if (take("}")) {
    } else if (take("base64}")) {
      w = [](std::string& b, std::string_view v) { appendBase64(b, v, true); };
    } else if (take("base64raw}")) {
      w = [](std::string& b, std::string_view v) { appendBase64(b, v, false); };
    } else if (take("hex}")) {
      w = appendHex;
    } else if (take("unpack")) {
      // The unpack block has its own delimiters inside the braces: in %v{unpack[>h$]} the block
      // yields >h$, and the last brace is checked separately.
      Result<std::string_view> block = nomOpenClose(in);
      if (!block.ok()) return Error(Sprintf("unpack parse err: %v", block.error()));
      if (!take("}")) return Error(Sprintf("unpack missing closing } in %q", after));
      Result<bytesWriter> u = parseUnpack(*block);
      if (!u.ok()) return Error(Sprintf("unpack formatting parse err: %v", u.error()));
      w = std::move(*u);
    } else {
      return Error(Sprintf("unknown %%%s{ escape", std::string(1, esc)));
    }
  }
  add([w = std::move(w), get = std::move(get)](std::string& b, const FetchPartition*,
                                               const Record* r) {
    if (!r) {
      b += "<nil>";
      return;
    }
    w(b, get(*r));
  });
  return {};
}

// The evaluation counter needs no record.
Error layoutParser::counterEscape(bool brace, std::string_view& in) {
  numWriter w = [](std::string& b, int64_t v) { b += std::to_string(v); };
  if (brace) {
    Result<numWriter> parsed = parseNumWriteLayout(in);
    if (!parsed.ok()) return parsed.error();
    w = std::move(*parsed);
  }
  // A plain pointer is enough, since the step is stored in the formatter it points to. A shared
  // pointer here would make the formatter own itself and never be freed.
  RecordFormatter* f = &f_;
  add([w = std::move(w), f](std::string& b, const FetchPartition*, const Record*) {
    // fetch_add returns the count before the increment, hence the + 1. Each %i advances the count
    // by itself, so two in one layout write consecutive numbers when nothing else uses the
    // formatter.
    w(b, f->calls.fetch_add(1) + 1);
  });
  return {};
}

Error layoutParser::timeEscape(bool brace, std::string_view& in) {
  // Numeric forms are in milliseconds since the epoch, from a timestamp counted in nanoseconds.
  auto millis = [](const Record& r) {
    return static_cast<int64_t>(r.Timestamp.time_since_epoch().count() / 1000000);
  };
  if (!brace) return numEscape(false, in, millis);
  const std::string_view after = in;
  // Tries the two calendar keywords first; whatever else stands in the braces is read as a number
  // layout for the milliseconds.
  for (std::string_view kw : {std::string_view("strftime"), std::string_view("reftime")}) {
    if (in.substr(0, kw.size()) != kw) continue;
    in.remove_prefix(kw.size());
    Result<std::string_view> block = nomOpenClose(in);
    if (!block.ok()) return Error(Sprintf("%s parse err: %v", kw, block.error()));
    if (in.empty() || in[0] != '}') {
      return Error(Sprintf("%%d{%s missing closing } in %q", kw, after));
    }
    in.remove_prefix(1);
    // Copied because the step runs later, when the text the layout view points to may be gone.
    std::string layout(*block);
    bool strf = kw == "strftime";
    add([layout, strf](std::string& b, const FetchPartition*, const Record* r) {
      if (!r) {
        b += "<nil>";
        return;
      }
      if (strf) {
        strftimeAppendFormat(b, layout, r->Timestamp);
      } else {
        refTimeAppend(b, layout, toCivil(r->Timestamp));
      }
    });
    return {};
  }
  Result<numWriter> w = parseNumWriteLayout(in);
  if (!w.ok()) return Error(Sprintf("unknown %%d{ time layout in %q", after));
  add([w = std::move(*w), millis](std::string& b, const FetchPartition*, const Record* r) {
    if (!r) {
      b += "<nil>";
      return;
    }
    w(b, millis(*r));
  });
  return {};
}

Error layoutParser::attrEscape(bool brace, std::string_view& in) {
  if (!brace) {
    return Error("missing open brace sequence on %a signifying how attributes should be written");
  }
  struct kw {
    std::string_view name;
    std::function<int64_t(const Record&)> num;
    std::function<std::string(const Record&)> text;
  };
  // Pairs each attribute with a numeric and a text form: name followed by } writes the text, and
  // name followed by ; and a number layout writes the number. For gzip, compression} gives gzip
  // and compression;number} gives 1.
  const kw kws[] = {
      {"compression", [](const Record& r) { return int64_t{r.Attrs.CompressionType()}; },
       [](const Record& r) -> std::string {
         static const char* const kNames[] = {"none", "gzip", "snappy", "lz4", "zstd"};
         uint8_t c = r.Attrs.CompressionType();
         // The bound keeps codes above 4 from reading past the end of the table.
         return c <= 4 ? kNames[c] : "unknown";
       }},
      {"timestamp-type", [](const Record& r) { return int64_t{r.Attrs.TimestampType()}; },
       [](const Record& r) { return std::to_string(r.Attrs.TimestampType()); }},
      {"transactional-bit", [](const Record& r) { return int64_t{r.Attrs.IsTransactional()}; },
       [](const Record& r) { return std::string(r.Attrs.IsTransactional() ? "1" : "0"); }},
      {"control-bit", [](const Record& r) { return int64_t{r.Attrs.IsControl()}; },
       [](const Record& r) { return std::string(r.Attrs.IsControl() ? "1" : "0"); }},
  };
  for (const kw& k : kws) {
    // The length test makes sure a character follows the name before next is read.
    if (in.substr(0, k.name.size()) != k.name || in.size() == k.name.size()) continue;
    char next = in[k.name.size()];
    if (next == '}') {
      in.remove_prefix(k.name.size() + 1);
      // Copies the function out of the table, which is local and gone by the time the step runs.
      add([text = k.text](std::string& b, const FetchPartition*, const Record* r) {
        if (!r) {
          b += "<nil>";
          return;
        }
        b += text(*r);
      });
      return {};
    }
    if (next == ';') {
      in.remove_prefix(k.name.size() + 1);
      Result<numWriter> w = parseNumWriteLayout(in);
      if (!w.ok()) return w.error();
      add([w = std::move(*w), num = k.num](std::string& b, const FetchPartition*, const Record* r) {
        if (!r) {
          b += "<nil>";
          return;
        }
        w(b, num(*r));
      });
      return {};
    }
  }
  return Error("unknown %a formatting");
}

Error layoutParser::headerEscape(bool brace, std::string_view& in) {
  if (!brace) {
    return Error("missing open brace sequence on %h signifying how headers are written");
  }
  const std::string_view after = in;
  int open = 1;
  size_t i = 0;
  // Looks for the brace that closes the header layout, counting nested pairs and passing over
  // braces that follow a percent sign. In %h{%k{hex}=%v } the depth goes from 1 to 2 and back to 1
  // around hex, so the last brace ends it.
  for (; i < in.size(); i++) {
    bool counts = i > 0 && in[i - 1] != '%';
    if (counts && in[i] == '{') open++;
    if (counts && in[i] == '}') {
      if (--open == 0) break;
    }
  }
  if (open != 0) {
    return Error(Sprintf("invalid header layout: missing closing brace in %q", after));
  }
  std::string_view nested = in.substr(0, i);
  in.remove_prefix(i + 1);
  // Compiled once through New, so a header layout accepts the same escapes as the outer one, and a
  // mistake inside it fails the whole layout.
  Result<std::shared_ptr<RecordFormatter>> inner = RecordFormatter::New(nested);
  if (!inner.ok()) {
    return Error(Sprintf("invalid header layout %q: %v", nested, inner.error()));
  }
  add([inner = *inner](std::string& b, const FetchPartition*, const Record* r) {
    if (!r) {
      b += "<nil>";
      return;
    }
    for (const RecordHeader& h : r->Headers) {
      // Each header is presented as a record of its own, so %k and %v write the header's key and
      // value. Other fields keep the defaults of a new Record rather than those of the outer
      // record.
      Record scratch;
      scratch.Key = h.Key;
      scratch.Value = h.Value;
      inner->AppendRecord(b, &scratch, nullptr);
    }
  });
  return {};
}

// Picks the getter for one escape letter; in already stands past the letter and, if brace is set,
// past the opening brace. For t, k and v the capital letter gives the size of what the small one
// writes.
Error layoutParser::escape(char esc, bool brace, std::string_view& in) {
  switch (esc) {
    case 't':
      return bytesEscape(esc, brace, in, [](const Record& r) { return std::string_view(r.Topic); });
    case 'k':
      return bytesEscape(esc, brace, in, keyOf);
    case 'v':
      return bytesEscape(esc, brace, in, valueOf);
    case 'T':
      // Sizes are counted in bytes, so a character that takes several bytes in UTF-8 counts more
      // than once.
      return numEscape(brace, in, [](const Record& r) { return int64_t(r.Topic.size()); });
    case 'K':
      return numEscape(brace, in, [](const Record& r) { return int64_t(keyOf(r).size()); });
    case 'V':
      return numEscape(brace, in, [](const Record& r) { return int64_t(valueOf(r).size()); });
    case 'H':
      return numEscape(brace, in, [](const Record& r) { return int64_t(r.Headers.size()); });
    case 'p':
      return numEscape(brace, in, [](const Record& r) { return int64_t{r.Partition}; });
    case 'o':
      return numEscape(brace, in, [](const Record& r) { return r.Offset; });
    case 'e':
      return numEscape(brace, in, [](const Record& r) { return int64_t{r.LeaderEpoch}; });
    case 'x':
      return numEscape(brace, in, [](const Record& r) { return r.ProducerID; });
    case 'y':
      return numEscape(brace, in, [](const Record& r) { return int64_t{r.ProducerEpoch}; });
    case 'i':
      return counterEscape(brace, in);
    case '[':
      // The three bracket-like escapes take their offsets from the fetched partition, not from the
      // record.
      return partEscape(brace, in, [](const FetchPartition& p) { return p.LogStartOffset; });
    case '|':
      return partEscape(brace, in, [](const FetchPartition& p) { return p.LastStableOffset; });
    case ']':
      return partEscape(brace, in, [](const FetchPartition& p) { return p.HighWatermark; });
    case 'd':
      return timeEscape(brace, in);
    case 'a':
      return attrEscape(brace, in);
    case 'h':
      return headerEscape(brace, in);
    default:
      return Error(Sprintf("unknown escape sequence %%%s", std::string(1, esc)));
  }
}

// An empty layout is accepted and gives a formatter without steps, which writes nothing. On an
// error the partly filled formatter is dropped with f.
Result<std::shared_ptr<RecordFormatter>> RecordFormatter::New(std::string_view layout) {
  auto f = std::make_shared<RecordFormatter>();
  layoutParser p(*f);
  if (Error err = p.parse(layout)) return err;
  return f;
}

// Appends to buf without clearing it. Either pointer may be null, since the steps that need one
// check it. The steps take the partition before the record, the reverse of the parameters here.
void RecordFormatter::AppendRecord(std::string& buf, const Record* r, const FetchPartition* p) {
  for (const step& s : fns) s(buf, p, r);
}

// Parses the layout on each call, so for many records it costs less to call New once and reuse the
// formatter. A bad layout leaves buf unchanged, because nothing runs until parsing has succeeded.
Error AppendFormat(const Record& r, std::string& buf, std::string_view layout) {
  Result<std::shared_ptr<RecordFormatter>> f = RecordFormatter::New(layout);
  if (!f.ok()) return f.error();
  (*f)->AppendRecord(buf, &r, nullptr);
  return {};
}

}  // namespace zolvane::zir
