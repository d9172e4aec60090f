// The timestamp methods through mappings: both layout notations (with GNU date and Python's
// strptime as oracles of the directive notation), zones, periods, durations and Unix numbers.

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "morva/internal/impl/pure/mapping_testing.h"
#include "pkg/core/test_temp_dir.h"

namespace morva::impl::pure {
namespace {

using mapping_testing::Case;
using mapping_testing::ExpectCases;
using mapping_testing::Shell;

// The tests keep no state in the fixture. It exists so that the shared start-up has run before a
// mapping is evaluated, and a new test of these methods should use it for the same reason.
class MappingTimeTest : public ::testing::Test {
 protected:
  // gtest calls this one time ahead of the first test of the suite, not before each test, so what
  // it starts is shared by them.
  static void SetUpTestSuite() { mapping_testing::StartOnce(); }
};

// What a shell command prints; the test fails when it cannot run.

std::string Quoted(const std::string& s) {
  // The result serves both as a string literal inside a mapping and as a JSON input document. Only
  // the quote and the backslash are escaped, which is enough for the layouts, formats, zones and
  // texts used here; a string with a newline or another control character would need more.
  std::string out = "\"";
  for (char c : s) {
    // The escape goes in before the character itself: a"b becomes "a\"b". Without the backslash
    // case, a string ending in one would swallow the closing quote.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Each element of the reference-time notation, written for two instants: one with two-digit
// fields in the afternoon, one with one-digit fields in the morning.
TEST_F(MappingTimeTest, ReferenceLayoutElements) {
  // One layout element with the text expected for the two instants. Both share minute 04 and
  // second 05, so the rows for those fields differ only by padding, and the hour, day, month and
  // weekday carry the contrast.
  struct Row {
    const char* layout;
    const char* late;   // 2009-11-10T23:04:05.120Z
    const char* early;  // 2009-01-05T03:04:05Z
  };
  // November 10 is day 304 + 10 = 314 of 2009, and January 5 is day 5, which shows zero padding in
  // 002 and space padding in __2. The .000 form keeps its width, while .999 drops trailing zeros
  // and, for a whole second, the point as well. Janitor starts with the element Jan but must come
  // out untouched. Both instants are in UTC, so the Z forms print Z where the plain offset forms
  // print zeros.
  const Row rows[] = {
      {"2006", "2009", "2009"},
      {"06", "09", "09"},
      {"January", "November", "January"},
      {"Jan", "Nov", "Jan"},
      {"01", "11", "01"},
      {"1", "11", "1"},
      {"Monday", "Tuesday", "Monday"},
      {"Mon", "Tue", "Mon"},
      {"02", "10", "05"},
      {"2", "10", "5"},
      {"_2", "10", " 5"},
      {"002", "314", "005"},
      {"__2", "314", "  5"},
      {"15", "23", "03"},
      {"03", "11", "03"},
      {"3", "11", "3"},
      {"04", "04", "04"},
      {"4", "4", "4"},
      {"05", "05", "05"},
      {"5", "5", "5"},
      {"PM", "PM", "AM"},
      {"pm", "pm", "am"},
      {"MST", "UTC", "UTC"},
      {"-0700", "+0000", "+0000"},
      {"-07:00", "+00:00", "+00:00"},
      {"-07", "+00", "+00"},
      {"-070000", "+000000", "+000000"},
      {"-07:00:00", "+00:00:00", "+00:00:00"},
      {"Z0700", "Z", "Z"},
      {"Z07:00", "Z", "Z"},
      {".000", ".120", ".000"},
      {".999", ".12", ""},
      {",000000", ",120000", ",000000"},
      {"Janitor", "Janitor", "Janitor"},
  };
  for (const Row& r : rows) {
    // The layout passes through Quoted, so it reaches ts_format as a literal. No zone argument is
    // given, which leaves the timestamp in the zone of its own text, here UTC.
    const std::string m = "root = this.ts_format(" + Quoted(r.layout) + ")";
    EXPECT_EQ(mapping_testing::Run(m, R"("2009-11-10T23:04:05.12Z")"), r.late) << r.layout;
    EXPECT_EQ(mapping_testing::Run(m, R"("2009-01-05T03:04:05Z")"), r.early) << r.layout;
  }
  // These need a zone other than UTC. New York in July is on daylight time, so the Z form writes
  // an offset instead of Z. A timestamp with only a fixed offset has no abbreviation, and MST then
  // falls back to digits such as +0530. Kolkata shows 12:00Z as 12:00 + 5:30 = 17:30.
  ExpectCases({
      {"root = this.ts_format(\"MST -07:00 Z07:00\", \"America/New_York\")",
       R"("2021-07-01T12:00:00Z")", "EDT -04:00 -04:00"},
      {"root = this.ts_format(\"MST\")", R"("2021-07-01T12:00:00+05:30")", "+0530"},
      {"root = this.ts_format(\"15:04:05 -07:00:00\", \"Asia/Kolkata\")",
       R"("2021-07-01T12:00:00Z")", "17:30:00 +05:30:00"},
  });
}

// Two-digit years turn over between 68 and 69: 68 is 2068 and 69 is 1969. A fraction after the
// seconds is accepted even when the layout has none, names match in either case, and 12:30AM is
// hour 0. Day 060 of the leap year 2020 is February 29. An unknown abbreviation such as XYZ counts
// as offset zero, so 11:50 XYZ gives the Unix time of 11:50 UTC.
TEST_F(MappingTimeTest, ReferenceLayoutParsing) {
  // A case is a mapping, its input document and the expected output. Results of ts_parse are
  // expected in JSON quotes, while parse_timestamp gives the same time as bare text. After Error~
  // some cases spell out the whole message and others only the telling part of it.
  ExpectCases({
      {"root = this.ts_parse(\"2006-Jan-02\")", R"("2020-Aug-14")", R"("2020-08-14T00:00:00Z")"},
      {"root = this.parse_timestamp(\"2006-Jan-02\")", R"("2020-Aug-14")", "2020-08-14T00:00:00Z"},
      {"root = this.ts_parse(\"2006-Jan-02\")", R"("2020-aUG-14")", R"("2020-08-14T00:00:00Z")"},
      {"root = this.ts_parse(\"02/01/06\")", R"("01/02/69")", R"("1969-02-01T00:00:00Z")"},
      {"root = this.ts_parse(\"02/01/06\")", R"("01/02/68")", R"("2068-02-01T00:00:00Z")"},
      {"root = this.ts_parse(\"2006-01-02 15:04:05\")", R"("2020-08-14 11:50:26.371")",
       R"("2020-08-14T11:50:26.371Z")"},
      {"root = this.ts_parse(\"2006-01-02T15:04:05Z07:00\")", R"("2020-08-14T11:50:26+02:00")",
       R"("2020-08-14T11:50:26+02:00")"},
      {"root = this.ts_parse(\"2006-01-02 15:04 MST\").ts_unix()", R"("2020-08-14 11:50 XYZ")",
       "1597405800"},
      {"root = this.ts_parse(\"3:04PM Jan _2 2006\")", R"("12:30AM Mar  7 2021")",
       R"("2021-03-07T00:30:00Z")"},
      {"root = this.ts_parse(\"002 2006\")", R"("060 2020")", R"("2020-02-29T00:00:00Z")"},
      {"root = this.ts_parse(\"Monday 2006-01-02\")", R"("Friday 2020-08-14")",
       R"("2020-08-14T00:00:00Z")"},
      {"root = this.ts_parse(\"2006-01-02\")", R"("2020-13-01")",
       "Error~parsing time \"2020-13-01\": month out of range"},
      {"root = this.ts_parse(\"2006-01-02\")", R"("2020-02-30")",
       "Error~parsing time \"2020-02-30\": day out of range"},
      {"root = this.ts_parse(\"2006-01-02\")", R"("2020-01-02x")",
       "Error~parsing time \"2020-01-02x\": extra text: \"x\""},
      {"root = this.ts_parse(\"2006-01-02\")", R"("20x0-01-02")",
       "Error~parsing time \"20x0-01-02\" as \"2006-01-02\": cannot parse \"20x0-01-02\" as "
       "\"2006\""},
      {"root = this.ts_parse(\"2006-01-02\")", R"("2020/01/02")",
       "Error~cannot parse \"/01/02\" as \"-\""},
      {"root = this.ts_parse(\"2006-01-02\")", "true",
       "Error~expected string value, got bool (true)"},
      // A timestamp target is written in the default layout first.
      {"root = this.ts_parse(\"2006-01-02\").ts_parse(\"2006-01-02T15:04:05Z07:00\")",
       R"("2020-01-02")", R"("2020-01-02T00:00:00Z")"},
  });
}

// Text targets keep the zone they were written with, while numbers take the local one, so cases
// that start from a number usually name UTC to be independent of it. Berlin in January is one hour
// ahead of UTC, hence 11:50Z printed as 12:50 for Local.
TEST_F(MappingTimeTest, FormattingTargetsAndZones) {
  // A bad zone written as a literal is expected as Parse~, but the same kind of fault read from
  // this.tz only shows when the mapping runs and is expected as Error~. Unknown directives such as
  // %Q and a lone % at the end are copied through. Flags change the padding or case: %5Y gives
  // 02020, %-d gives 4, %_m gives a space and 8, and %#p turns PM into pm. For %l, hour 0 prints
  // 12 and hour 13 prints a space and 1.
  ExpectCases({
      {"root = this.ts_format()", R"("2020-08-14T11:50:26.371Z")", "2020-08-14T11:50:26.371Z"},
      // Numbers are Unix seconds in the local zone (Europe/Berlin here).
      {"root = this.ts_format()", "1597405526", "2020-08-14T13:45:26+02:00"},
      {"root = this.ts_format(\"2006-Jan-02 15:04:05.999999\", \"UTC\")", "1597405526.123456",
       "2020-Aug-14 11:45:26.123456"},
      {"root = this.ts_format(\"2006-Jan-02 15:04:05.999999\", \"UTC\")",
       R"("2020-08-14T11:50:26.371Z")", "2020-Aug-14 11:50:26.371"},
      {"root = this.ts_strftime(\"%Y-%b-%d %H:%M:%S.%f\", \"UTC\")", "1597405526",
       "2020-Aug-14 11:45:26.000000"},
      {"root = this.ts_strftime(\"%l\", \"UTC\")", R"("2020-08-14T00:30:00Z")", "12"},
      {"root = this.ts_strftime(\"%l\", \"UTC\")", R"("2020-08-14T13:00:00Z")", " 1"},
      {"root = this.ts_format(\"2006\", \"Nowhere/City\")", "0",
       "Parse~failed to parse timezone location name: unknown time zone Nowhere/City"},
      {"root = this.ts_format(\"2006\", \"../etc/passwd\")", "0",
       "Parse~failed to parse timezone location name: time: invalid location name"},
      {"root = this.ts_format(\"2006\", this.tz)", R"({"tz":"/etc/localtime"})",
       "Error~time: invalid location name"},
      {"root = this.ts_format(\"15:04\", \"Local\")", R"("2020-01-14T11:50:00Z")", "12:50"},
      {"root = this.ts_strftime(\"%Y\")", "{}",
       "Error~expected number or string value, got object"},
      {"root = this.ts_format()", "true", "Error~expected number or string value, got bool (true)"},
      {"root = this.ts_strftime(\"%Q %Ey %5Y|%-d|%_m|%^a|%#p|%3f|%:::z %\", \"Asia/Kolkata\")",
       R"("2020-08-04T11:50:26.371Z")", "%Q %Ey 02020|4| 8|TUE|pm|371|+05:30 %"},
      {"root = this.ts_strftime(\"%c|%D|%F|%r|%R|%T|%v|%x|%X|%n|%t|%%|%+\", \"UTC\")",
       R"("2020-08-04T11:50:26Z")",
       "Tue Aug  4 11:50:26 2020|08/04/20|2020-08-04|11:50:26 AM|11:50|11:50:26| 4-Aug-2020|"
       "08/04/20|11:50:26|\n|\t|%|Tue Aug  4 11:50:26 UTC 2020"},
      {"root = this.ts_strftime(\"%Z %z\")", R"("2020-08-04T11:50:26+09:00")", "+0900 +0900"},
  });
}

// Fields the format does not set fall back to 1900-01-01 at midnight UTC, which is why a bare time
// of 12:15 am gives 1900-01-01T00:15:00Z. On the 12-hour clock 12 am is hour 0 and 12 PM is hour
// 12. In the %C%y case 1999 is read as century 19 and year 99, and day 032 is then February 1.
TEST_F(MappingTimeTest, DirectiveParsing) {
  // %z takes +02:30, -0300 or Z but insists on a sign before digits, while %:z also insists on the
  // colon. A known abbreviation sets the offset, as CEST does; after the unknown XST, the offset
  // comes from the %z that follows. A day the month lacks, such as February 29 of 2021, fails as a
  // fault of %d. Space-padded fields are accepted by %e and %k.
  ExpectCases({
      {"root = this.ts_strptime(\"%Y-%b-%d %H:%M:%S.%f\")", R"("2020-Aug-14 11:50:26.371000")",
       R"("2020-08-14T11:50:26.371Z")"},
      {"root = this.parse_timestamp_strptime(\"%Y-%m-%d\")", R"("2020-08-14")",
       "2020-08-14T00:00:00Z"},
      {"root = this.ts_strptime(\"%Y\")", R"("2020x")",
       "Error~failed to parse \"2020x\" with \"%Y\": unconverted string: \"x\""},
      {"root = this.ts_strptime(\"%Y-%m\")", R"("2020/08")",
       "Error~failed to parse \"2020/08\" with \"%Y-%m\": expected '-'"},
      {"root = this.ts_strptime(\"%Y-%m\")", R"("2020")", "Error~expected '-'"},
      {"root = this.ts_strptime(\"%Y %Q\")", R"("2020 x")", "Error~unexpected format: \"%Q\""},
      {"root = this.ts_strptime(\"%Y %\")", R"("2020 ")", "Error~stray %"},
      {"root = this.ts_strptime(\"%Y\")", R"("x")", "Error~cannot parse %Y"},
      {"root = this.ts_strptime(\"%Y%n%m\")", R"("2020-08")", "Error~expected a space for %n"},
      {"root = this.ts_strptime(\"%H:%M %:z\")", R"("10:00 +0200")", "Error~expected ':' for %:z"},
      {"root = this.ts_strptime(\"%H:%M %z\")", R"("10:00 0200")", "Error~cannot parse %z"},
      {"root = this.ts_strptime(\"%Y-%m-%d %H:%M %z\")", R"("2020-08-14 10:00 +02:30")",
       R"("2020-08-14T10:00:00+02:30")"},
      {"root = this.ts_strptime(\"%Y-%m-%d %H:%M %z\")", R"("2020-08-14 10:00 Z")",
       R"("2020-08-14T10:00:00Z")"},
      {"root = this.ts_strptime(\"%Y-%m-%d %H:%M %Z\")", R"("2020-08-14 10:00 CEST")",
       R"("2020-08-14T10:00:00+02:00")"},
      {"root = this.ts_strptime(\"%Y-%m-%d %H:%M %Z %z\")", R"("2020-08-14 10:00 XST -0300")",
       R"("2020-08-14T10:00:00-03:00")"},
      {"root = this.ts_strptime(\"%C%y %j\")", R"("1999 032")", R"("1999-02-01T00:00:00Z")"},
      {"root = this.ts_strptime(\"%s\")", R"("1597405526")", R"("2020-08-14T11:45:26Z")"},
      {"root = this.ts_strptime(\"%I:%M %p\")", R"("12:15 am")", R"("1900-01-01T00:15:00Z")"},
      {"root = this.ts_strptime(\"%I:%M %p\")", R"("12:15 PM")", R"("1900-01-01T12:15:00Z")"},
      {"root = this.ts_strptime(\"%Y-%m-%d\")", R"("2021-02-29")", "Error~cannot parse %d"},
      {"root = this.ts_strptime(\"%e/%b/%y %k\")", R"(" 4/aug/20  7")",
       R"("2020-08-04T07:00:00Z")"},
  });
}

// ts_strftime against GNU date in zones with daylight saving (one with a half-hour change),
// around their changes, and one without.
TEST_F(MappingTimeTest, StrftimeMatchesGNUDate) {
  // The same string goes to both sides, so it may hold only directives that GNU date knows too; %f
  // is left out for that reason. It must also stay free of single quotes, because the shell
  // command wraps it in them. The names and %c, %x, %X and %r of date follow the locale, and the
  // expected match is with the POSIX forms.
  const std::string format =
      "%Y-%m-%d %H:%M:%S %Z %z %:z %::z|%a %A %b %B %h|%C %y %G %g %V %U %W|%j %u %w|"
      "%e %k %l %I %p %P|%s|%-d %-m %_H %^a %^B %10Y %-j|%D %F %R %T %r %c|%x %X %%";
  // Worked for New York, the first two instants are 15 minutes apart but show 01:45:00 EST and
  // 03:00:00 EDT. In London 1635641999 is 01:59:59 BST and one second later it is 01:00:00 GMT.
  // Lord Howe moves from +11:00 to +10:30, so 1617462000 shows 01:30, which catches code that
  // assumes changes of a whole hour.
  const char* zones[] = {"America/New_York", "Europe/London", "Australia/Lord_Howe", "Asia/Kolkata",
                         "UTC"};
  // Around 2021-03-14 07:00Z (New York springs forward), 2021-10-31 01:00Z (London falls back),
  // 2021-04-03 15:00Z (Lord Howe goes back half an hour), New Year and a leap day.
  const int64_t instants[] = {1615704300, 1615705200, 1635641999, 1635642000, 1635645600,
                              1617462000, 1617463800, 1609459199, 1582977600, 1230768000};
  for (const char* zone : zones) {
    for (int64_t t : instants) {
      // The leading @ makes date read the number as Unix seconds. TZ is set for this one command
      // only, so the local zone of the test process stays as it was.
      const std::string want = Shell("TZ=" + std::string(zone) + " date -d @" + std::to_string(t) +
                                     " '+" + format + "'");
      // The instant is passed as a bare number and the zone as the second argument. Without that
      // argument a number would be shown in the local zone and the comparison would fail.
      const std::string got = mapping_testing::Run(
          "root = this.ts_strftime(" + Quoted(format) + ", " + Quoted(zone) + ")",
          std::to_string(t));
      // date ends its output with a newline, which the mapping result lacks, so one is added
      // before comparing.
      EXPECT_EQ(got + "\n", want) << zone << " @" << t;
    }
  }
}

// The week and day numbers against GNU date on every day of three turns of the year.
TEST_F(MappingTimeTest, WeekNumbersMatchGNUDate) {
  // The three week counts part ways around New Year. Friday 2021-01-01 is ISO week 53 of 2020 for
  // %V and %G, yet week 00 for %U and %W, which count from the first Sunday and the first Monday
  // of the year.
  const std::string format = "%a %j %U %W %V %G %g %u %w";
  const vt::core::testing::TempDir dir("mapping_weeks");
  // The starts are December 25 of 2020, 2021 and 2023, and 21 days from there reach January 14.
  // The new years begin on a Friday, a Saturday and a Monday, so the week rules are tried with
  // different first weekdays. On Monday 2024-01-01, %W is already 01 while %U is still 00.
  for (int64_t start : {int64_t{1608854400}, int64_t{1640390400}, int64_t{1703462400}}) {
    std::string instants, got;
    for (int d = 0; d < 21; ++d) {
      // 86400 seconds is a day, and 43200 puts the instant at noon UTC, well away from the edges
      // of the day.
      const int64_t t = start + d * 86400 + 43200;
      // One @ line goes to date for each line added to got, in the same order, so the two texts
      // can be compared as wholes.
      instants += "@" + std::to_string(t) + "\n";
      got += mapping_testing::Run("root = this.ts_strftime(" + Quoted(format) + ", \"UTC\")",
                                  std::to_string(t)) +
             "\n";
    }
    const std::string file = dir.Write("week_instants.txt", instants);
    // With -f, date formats each line of the file, so a single process answers for all 21 days. A
    // failure names the start of the period; the differing line within it shows the day.
    EXPECT_EQ(got, Shell("TZ=UTC date -f " + file + " '+" + format + "'")) << start;
  }
}

// ts_strptime against Python's strptime: the instant (and the offset when one is parsed).
TEST_F(MappingTimeTest, StrptimeMatchesPython) {
  // Format and text travel to the Python script on one line split at a tab, so neither may hold a
  // tab or a newline.
  struct Row {
    const char* format;
    const char* text;
  };
  // The rows stay within what both parsers accept. Without a date, 23:59 falls on 1900-01-01, so
  // its nanosecond count is negative. The years 68 and 69 cover the turn of two-digit years, day
  // 366 needs the leap year 2020, and 02:30 on 2021-03-14 is a wall time that New York skips but
  // UTC has.
  const Row rows[] = {
      {"%Y-%m-%d %H:%M:%S", "2021-03-14 02:30:00"},
      {"%d/%b/%Y:%H:%M:%S %z", "10/Oct/2000:13:55:36 -0700"},
      {"%a %b %d %H:%M:%S %Y", "Sun Mar 14 01:59:59 2021"},
      {"%A, %B %d, %Y", "Thursday, February 29, 2024"},
      {"%Y%m%d%H%M%S", "20211031015959"},
      {"%y-%m-%d", "68-01-01"},
      {"%y-%m-%d", "69-01-01"},
      {"%Y %j", "2020 366"},
      {"%I:%M:%S %p %d.%m.%Y", "11:59:59 PM 31.12.1999"},
      {"%Y-%m-%dT%H:%M:%S.%f%z", "2021-10-31T01:30:00.123456+0100"},
      {"%Y-%m-%dT%H:%M:%S%z", "2021-10-31T01:30:00+05:30"},
      {"%Y-%m-%d %H:%M", "1970-01-01 00:00"},
      {"%H:%M", "23:59"},
      {"%b %d %Y", "feb 28 1900"},
  };
  const vt::core::testing::TempDir dir("strptime_oracle");
  // A time without an offset is taken as UTC, matching ts_strptime. The nanoseconds are built from
  // whole days, seconds and microseconds because a float of seconds could not hold such counts
  // exactly. The second column is the offset in seconds, or empty when the text had none; print
  // still writes the space between them.
  const std::string script = dir.Write("strptime_oracle.py", R"(import sys, datetime
for line in sys.stdin:
    fmt, text = line.rstrip('\n').split('\t')
    d = datetime.datetime.strptime(text, fmt)
    off = d.utcoffset()
    if off is None:
        d = d.replace(tzinfo=datetime.timezone.utc)
    delta = d - datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)
    ns = (delta.days * 86400 + delta.seconds) * 10**9 + delta.microseconds * 1000
    print(ns, '' if off is None else int(off.total_seconds()))
)");
  std::string lines;
  for (const Row& r : rows) lines += std::string(r.format) + '\t' + r.text + '\n';
  const std::string input = dir.Write("strptime_oracle.txt", lines);
  // Python runs once for the whole table and prints one line per row in table order, so the loop
  // below can read its answers in step with rows.
  std::istringstream want(Shell("/usr/bin/python3 " + script + " < " + input));
  for (const Row& r : rows) {
    std::string line;
    // A missing line means the script stopped early, for instance on a row Python refused. There
    // is nothing left to compare then, so the test ends here instead of going on.
    ASSERT_TRUE(std::getline(want, line)) << r.format;
    const std::string nanos = mapping_testing::Run(
        "root = this.ts_strptime(" + Quoted(r.format) + ").ts_unix_nano()", Quoted(r.text));
    // The offset is read back through the -070000 layout, which writes a sign and two digits each
    // for hours, minutes and seconds.
    const std::string offset = mapping_testing::Run(
        "root = this.ts_strptime(" + Quoted(r.format) + ").ts_format(\"-070000\")", Quoted(r.text));
    // The space is there even when the offset column is empty, so the split works for both kinds
    // of line.
    const size_t sp = line.find(' ');
    EXPECT_EQ(nanos, line.substr(0, sp)) << r.format << " on " << r.text;
    const std::string py_off = line.substr(sp + 1);
    // Rows without %z are checked for the instant only.
    if (!py_off.empty()) {
      const int secs = std::stoi(py_off);
      char buf[16];
      // The sign is taken before the magnitude, since a negative remainder would spoil the digits.
      // For -25200 this gives -070000, and for 19800 it gives 19800 / 3600 = 5 and 330 % 60 = 30,
      // so +053000.
      std::snprintf(buf, sizeof(buf), "%c%02d%02d%02d", secs < 0 ? '-' : '+', std::abs(secs) / 3600,
                    std::abs(secs) / 60 % 60, std::abs(secs) % 60);
      EXPECT_EQ(offset, buf) << r.format << " on " << r.text;
    }
  }
}

// The argument of ts_round is in nanoseconds, so 3600000000000 is an hour. A tie goes up: 05:30:00
// becomes 06:00, while one millisecond less becomes 05:00. Zero and negative steps leave the
// timestamp alone.
TEST_F(MappingTimeTest, RoundingAndZones) {
  // In the +05:30 case 05:54:23 is 00:24:23Z, which rounds to 00:00Z and shows as 05:30. The case
  // from 1969 checks rounding below the epoch: 13 of 24 hours have passed, so it goes up to 1970.
  // ts_tz changes the zone shown and keeps the instant.
  ExpectCases({
      {"root = this.ts_round(3600000000000)", R"("2020-08-14T05:54:23Z")",
       R"("2020-08-14T06:00:00Z")"},
      {"root = this.ts_round(3600000000000)", R"("2020-08-14T05:30:00Z")",
       R"("2020-08-14T06:00:00Z")"},
      {"root = this.ts_round(3600000000000)", R"("2020-08-14T05:29:59.999Z")",
       R"("2020-08-14T05:00:00Z")"},
      {"root = this.ts_round(0)", R"("2020-08-14T05:54:23Z")", R"("2020-08-14T05:54:23Z")"},
      {"root = this.ts_round(-5)", R"("2020-08-14T05:54:23Z")", R"("2020-08-14T05:54:23Z")"},
      // Rounding works on the instant: an hour in a +05:30 zone shows thirty minutes.
      {"root = this.ts_round(3600000000000)", R"("2020-08-14T05:54:23+05:30")",
       R"("2020-08-14T05:30:00+05:30")"},
      {"root = this.ts_round(86400000000000)", R"("1969-12-31T13:00:00Z")",
       R"("1970-01-01T00:00:00Z")"},
      {"root = this.ts_tz(\"UTC\")", R"("2021-02-03T17:05:06+01:00")", R"("2021-02-03T16:05:06Z")"},
      {"root = this.ts_tz(\"America/New_York\")", R"("2021-02-03T17:05:06+01:00")",
       R"("2021-02-03T11:05:06-05:00")"},
      {"root = this.ts_tz(\"Mars/Olympus\")", R"("2021-02-03T17:05:06+01:00")",
       "Parse~failed to parse timezone location name: unknown time zone Mars/Olympus"},
  });
}

// As a duration, a year counts as 365.2425 days, or 31556952 seconds, and a month as a twelfth of
// that, 2629746. The first case is thus 94670856 + 15778476 + 345600 + 45005 = 110839937 seconds.
// Added to a timestamp, years, months and days walk the calendar instead.
TEST_F(MappingTimeTest, Periods) {
  // Signs multiply, so -P-1D is plus one day, and P1DT-1H is 23 hours. January 31 plus P1M would
  // be February 31, which carries over to March 2 in 2020. From noon on the eve of New York's
  // spring change, P1D lands on noon again after only 23 real hours, while PT24H lands on 13:00.
  ExpectCases({
      {"root = this.parse_duration_iso8601()", R"("P3Y6M4DT12H30M5S")", "110839937000000000"},
      {"root = this.parse_duration_iso8601()", R"("PT2.5S")", "2500000000"},
      {"root = this.parse_duration_iso8601()", R"("P1W2D")", "777600000000000"},
      {"root = this.parse_duration_iso8601()", R"("P1.5D")", "129600000000000"},
      {"root = this.parse_duration_iso8601()", R"("P1,5D")", "129600000000000"},
      {"root = this.parse_duration_iso8601()", R"("P1.5DT0H")", "129600000000000"},
      {"root = this.parse_duration_iso8601()", R"("P-1D")", "-86400000000000"},
      {"root = this.parse_duration_iso8601()", R"("-P-1D")", "86400000000000"},
      {"root = this.parse_duration_iso8601()", R"("P1DT-1H")", "82800000000000"},
      {"root = this.parse_duration_iso8601()", R"("-PT0S")", "0"},
      // More decimal places than the factor has digits: the field gives nothing.
      {"root = this.parse_duration_iso8601()", R"("PT1.0000000001S")", "0"},
      {"root = this.parse_duration_iso8601()", R"("P1H")",
       "Error~P1H: 'H' designator cannot occur here"},
      {"root = this.parse_duration_iso8601()", R"("P1.5DT2H")",
       "Error~P1.5DT2H: 'D' & 'H' only the last field can have a fraction"},
      {"root = this.parse_duration_iso8601()", R"("")",
       "Error~cannot parse a blank string as a period"},
      {"root = this.parse_duration_iso8601()", R"("-")",
       "Error~cannot parse a blank string as a period"},
      {"root = this.parse_duration_iso8601()", R"("1D")",
       "Error~1D: expected 'P' period mark at the start"},
      {"root = this.parse_duration_iso8601()", R"("PT1H1H")",
       "Error~PT1H1H: 'H' designator cannot occur more than once"},
      {"root = this.parse_duration_iso8601()", R"("PTT1H")",
       "Error~PTT1H: 'T' designator cannot occur more than once"},
      {"root = this.parse_duration_iso8601()", R"("P")",
       "Error~P: expected 'Y', 'M', 'W', 'D', 'H', 'M', or 'S' designator"},
      {"root = this.parse_duration_iso8601()", R"("P1")",
       "Error~P1: missing designator at the end"},
      {"root = this.parse_duration_iso8601()", R"("P1X")",
       "Error~P1X: expected a designator Y, M, W, D, H, or S not 'X'"},
      {"root = this.parse_duration_iso8601()", R"("PX")",
       "Error~PX: expected a number but found 'X'"},
      {"root = this.parse_duration_iso8601()", R"("P12345678901234567890D")",
       "Error~P12345678901234567890D: number invalid or out of range"},
      {"root = this.ts_add_iso8601(\"P1M\")", R"("2020-01-31T00:00:00Z")",
       R"("2020-03-02T00:00:00Z")"},
      {"root = this.ts_add_iso8601(\"P1M\")", R"("2020-10-31T10:00:00Z")",
       R"("2020-12-01T10:00:00Z")"},
      // A whole day written with decimals still moves the calendar.
      {"root = this.ts_tz(\"America/New_York\").ts_add_iso8601(\"P1.0D\")",
       R"("2021-03-13T17:00:00Z")", R"("2021-03-14T12:00:00-04:00")"},
      {"root = this.ts_add_iso8601(\"P1.5D\")", R"("2020-01-31T00:00:00Z")",
       R"("2020-02-01T12:00:00Z")"},
      {"root = this.ts_add_iso8601(\"PT36H\")", R"("2020-01-31T00:00:00Z")",
       R"("2020-02-01T12:00:00Z")"},
      {"root = this.ts_add_iso8601(\"P1Y2M3W4DT5H6M7.5S\")", R"("2019-02-28T00:00:00Z")",
       R"("2020-05-23T05:06:07.5Z")"},
      // The calendar of the timestamp's own zone keeps the wall clock across a change.
      {"root = this.ts_tz(\"America/New_York\").ts_add_iso8601(\"P1D\")",
       R"("2021-03-13T17:00:00Z")", R"("2021-03-14T12:00:00-04:00")"},
      {"root = this.ts_tz(\"America/New_York\").ts_add_iso8601(\"PT24H\")",
       R"("2021-03-13T17:00:00Z")", R"("2021-03-14T13:00:00-04:00")"},
      {"root = this.ts_sub_iso8601(\"P1D\") == this.ts_add_iso8601(\"-P1D\")",
       R"("2020-03-01T00:00:00Z")", "true"},
      {"root = this.ts_sub_iso8601(\"P1D\")", R"("2020-03-01T00:00:00Z")",
       R"("2020-02-29T00:00:00Z")"},
      {"root = this.ts_add_iso8601(\"P9999999999999999999Y\")", R"("2020-03-01T00:00:00Z")",
       "Error~timestamp out of range"},
      {"root = this.ts_add_iso8601(\"PT9999999999999999999H\")", R"("2020-03-01T00:00:00Z")",
       "Error~timestamp out of range"},
      {"root = this.ts_add_iso8601(\"P1Q\")", R"("2020-03-01T00:00:00Z")",
       "Parse~P1Q: expected a designator Y, M, W, D, H, or S not 'Q'"},
  });
}

// ts_unix rounds down, so half a second before the epoch is -1, while the finer units still show
// it exactly as -500, -500000 and so on. A fraction in a numeric target is dropped the same way.
TEST_F(MappingTimeTest, DurationsAndUnixNumbers) {
  // A duration needs a unit except for a plain 0. ts_sub subtracts its argument, given as text or
  // as Unix seconds, and returns nanoseconds. Three hundred years do not fit in 64 bits, so such
  // differences stop at the smallest or largest value, whereas parse_duration reports an error
  // when it overflows.
  ExpectCases({
      {"root = this.parse_duration()", R"("1h30m")", "5400000000000"},
      {"root = this.parse_duration()", R"("-1.5h")", "-5400000000000"},
      {"root = this.parse_duration()", R"("50us")", "50000"},
      {"root = this.parse_duration()", R"("1µs2ns")", "1002"},
      {"root = this.parse_duration()", R"("0")", "0"},
      {"root = this.parse_duration()", R"("1d")",
       "Error~time: unknown unit \"d\" in duration \"1d\""},
      {"root = this.parse_duration()", R"("10")", "Error~time: missing unit in duration \"10\""},
      {"root = this.parse_duration()", R"("")", "Error~time: invalid duration \"\""},
      {"root = this.parse_duration()", R"("9999999999h")", "Error~time: invalid duration"},
      {"root = this.ts_unix()", R"("1969-12-31T23:59:59.5Z")", "-1"},
      {"root = this.ts_unix_milli()", R"("1969-12-31T23:59:59.5Z")", "-500"},
      {"root = this.ts_unix_micro()", R"("1969-12-31T23:59:59.5Z")", "-500000"},
      {"root = this.ts_unix_nano()", R"("1969-12-31T23:59:59.5Z")", "-500000000"},
      {"root = this.format_timestamp_unix()", R"("2009-11-10T23:00:00Z")", "1257894000"},
      {"root = this.ts_unix()", "1597405526.9", "1597405526"},
      {"root = this.ts_sub(1597405526)", R"("2020-08-14T11:45:27Z")", "1000000000"},
      {"root = this.ts_sub(\"2020-08-14T11:45:26Z\")", R"("2020-08-14T11:45:27Z")", "1000000000"},
      {"root = this.ts_sub(\"2320-08-14T11:45:26Z\")", R"("2020-08-14T11:45:27Z")",
       "-9223372036854775808"},
      {"root = this.ts_sub(\"1720-08-14T11:45:26Z\")", R"("2020-08-14T11:45:27Z")",
       "9223372036854775807"},
  });
}

}  // namespace
}  // namespace morva::impl::pure
