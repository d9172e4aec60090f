/*
 * Checks the duration, time and boolean conversions against tables of exact texts and values,
 * including inputs that must be refused. Each table loop adds the failing case to the message, so
 * a failure names its row.
 */
#include "pkg/core/timefmt.h"

#include <gtest/gtest.h>

namespace vt::core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The INT64_MIN row covers the one value whose magnitude has no positive int64_t counterpart; the
// 2h45m row shows that zero seconds are still printed.
TEST(DurationTest, FormatTable) {
  struct Case {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1100), "1.1\xC2\xB5s"},
      {milliseconds(250), "250ms"},
      {microseconds(2200), "2.2ms"},
      {seconds(1), "1s"},
      {milliseconds(1500), "1.5s"},
      {minutes(1) + seconds(30), "1m30s"},
      {hours(2) + minutes(45), "2h45m0s"},
      {-milliseconds(1500), "-1.5s"},
      {nanoseconds(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.want;
}

TEST(DurationTest, ParseTable) {
  struct Case {
    const char* text;
    Duration want;
  } cases[] = {
      {"0", Duration(0)},
      {"0s", Duration(0)},
      {"300ms", milliseconds(300)},
      {"-1.5h", -minutes(90)},
      {"2h45m", hours(2) + minutes(45)},
      {"1.5s", milliseconds(1500)},
      {"10us", microseconds(10)},
      {"10\xC2\xB5s", microseconds(10)},
      {"+5s", seconds(5)},
      {".5s", milliseconds(500)},
  };
  for (const auto& c : cases) {
    auto r = ParseDuration(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.error().message();
    EXPECT_EQ(*r, c.want) << c.text;
  }
  // Each text fails for its own reason: "1.s." ends in a dot without digits, the long number
  // overflows before its unit is read, and "1h-2m" has a sign in the middle.
  for (const char* bad : {"", "5", "s", "1x", "1.s.", "-", "99999999999999999999h", "1h-2m"}) {
    EXPECT_FALSE(ParseDuration(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseDuration("5").error().message(), "time: missing unit in duration \"5\"");
}

TEST(RFC3339Test, FormatAndParse) {
  WallTime t = WallTime(seconds(1714557600) + milliseconds(500));
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-05-01T10:00:00.5Z");
  EXPECT_EQ(FormatRFC3339Nano(WallTime(seconds(0))), "1970-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(WallTime(nanoseconds(123456789))), "1970-01-01T00:00:00.123456789Z");
  // Local noon two hours ahead of UTC is the same instant as t, so this checks the direction in
  // which the offset is applied.
  auto p = ParseRFC3339("2024-05-01T12:00:00.5+02:00");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(*p, t);
  // The third text is complete except for its zone, which is required.
  for (const char* bad : {"2024-05-01", "2024-13-01T00:00:00Z", "2024-05-01T00:00:00", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad).ok()) << bad;
  }
}

TEST(ParseBoolTest, Table) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(*ParseBool(t)) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) EXPECT_FALSE(*ParseBool(f)) << f;
  for (const char* bad : {"", "yes", "tRUE", " true"}) EXPECT_FALSE(ParseBool(bad).ok()) << bad;
}

}  // namespace
}  // namespace vt::core
