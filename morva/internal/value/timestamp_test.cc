/*
 * Checks timestamps as text in both directions: how an instant is written in each kind of zone,
 * and which RFC 3339 strings parse, into what, or with which error. The first two tests walk
 * tables of cases whose expected text is compared whole, so a change in wording or in dropped
 * zeros shows up. The named zone has to be found by the tz lookup, and the local-zone test depends
 * on the TZ variable of the process.
 */
#include "morva/internal/value/timestamp.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace morva::value {
namespace {

TEST(TimestampTest, FormatsWithEachZoneKind) {
  auto berlin = Zone::Named("Europe/Berlin");
  ASSERT_TRUE(berlin.ok()) << berlin.error().message();
  struct Case {
    Timestamp t;
    std::string text;
  };
  // Two instants half a year apart, because a named zone's offset depends on the instant: noon UTC
  // is 14:00 in Berlin in July and 13:00 in January.
  const int64_t kJuly = 1719835200;     // 2024-07-01T12:00:00Z
  const int64_t kJanuary = 1704110400;  // 2024-01-01T12:00:00Z
  const Case cases[] = {
      {Timestamp::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Timestamp::FromUnix(0, 500'000'000), "1970-01-01T00:00:00.5Z"},
      {Timestamp::FromUnix(0, 1), "1970-01-01T00:00:00.000000001Z"},
      {Timestamp::FromUnix(1, -500'000'000), "1970-01-01T00:00:00.5Z"},
      {Timestamp::FromUnix(-1, 0), "1969-12-31T23:59:59Z"},
      {Timestamp::FromUnix(kJuly, 0, Zone::Fixed(19800)), "2024-07-01T17:30:00+05:30"},
      {Timestamp::FromUnix(kJuly, 0, Zone::Fixed(-3600)), "2024-07-01T11:00:00-01:00"},
      {Timestamp::FromUnix(kJuly, 0, Zone::Fixed(0)), "2024-07-01T12:00:00Z"},
      {Timestamp::FromUnix(kJuly, 0, *berlin), "2024-07-01T14:00:00+02:00"},
      {Timestamp::FromUnix(kJanuary, 0, *berlin), "2024-01-01T13:00:00+01:00"},
      {Timestamp::FromUnix(253402300800, 0), "10000-01-01T00:00:00Z"},
      {Timestamp::FromUnix(-62135596801, 0), "0000-12-31T23:59:59Z"},
      {Timestamp::FromUnix(-62167219201, 0), "-0001-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.t.FormatRFC3339Nano(), c.text);
  // One second apart on either side of the end of year 9999: formatting still works past it, and
  // only InRFC3339Range tells the two apart.
  EXPECT_FALSE(Timestamp::FromUnix(253402300800, 0).InRFC3339Range());
  EXPECT_TRUE(Timestamp::FromUnix(253402300799, 0).InRFC3339Range());
  // The ends of the int64 range format without overflowing.
  EXPECT_FALSE(Timestamp::FromUnix(INT64_MAX, 999'999'999).FormatRFC3339Nano().empty());
  EXPECT_FALSE(Timestamp::FromUnix(INT64_MIN, 0, *berlin).FormatRFC3339Nano().empty());
  // The name is well formed, so it is the lookup that has to fail here, not the check of the
  // name's characters.
  EXPECT_FALSE(Zone::Named("Nowhere/Atlantis").ok());
}

TEST(TimestampTest, ParsesRFC3339) {
  struct Case {
    std::string in;
    std::string out;  // formatted again, or the error
  };
  // A long fraction is cut, not rounded, and ".500" comes back as ".5". The "-00:30" case shows
  // that the sign survives an hour of zero. Second 60 is refused, so leap seconds do not parse.
  const Case cases[] = {
      {"2024-05-01T10:00:00Z", "2024-05-01T10:00:00Z"},
      {"2024-05-01T10:00:00.123456789Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.1234567891234Z", "2024-05-01T10:00:00.123456789Z"},
      {"2024-05-01T10:00:00.500+02:00", "2024-05-01T10:00:00.5+02:00"},
      {"2024-05-01t10:00:00z", "2024-05-01T10:00:00Z"},
      {"2024-02-29T00:00:00-00:30", "2024-02-29T00:00:00-00:30"},
      {"2023-02-29T00:00:00Z",
       "parsing time \"2023-02-29T00:00:00Z\" as RFC 3339: day out of range"},
      {"2024-13-01T00:00:00Z",
       "parsing time \"2024-13-01T00:00:00Z\" as RFC 3339: month out of range"},
      {"2024-05-01T24:00:00Z",
       "parsing time \"2024-05-01T24:00:00Z\" as RFC 3339: hour out of range"},
      {"2024-05-01T10:00:60Z",
       "parsing time \"2024-05-01T10:00:60Z\" as RFC 3339: second out of range"},
      {"2024-05-01T10:00:00+24:00",
       "parsing time \"2024-05-01T10:00:00+24:00\" as RFC 3339: time zone offset out of range"},
      {"2024-05-01 10:00:00Z", "parsing time \"2024-05-01 10:00:00Z\" as RFC 3339: invalid format"},
      {"2024-05-01T10:00:00", "parsing time \"2024-05-01T10:00:00\" as RFC 3339: invalid format"},
      {"2024-05-01T10:00:00.Z",
       "parsing time \"2024-05-01T10:00:00.Z\" as RFC 3339: invalid format"},
      {"2024-05-01T10:00:00Zjunk",
       "parsing time \"2024-05-01T10:00:00Zjunk\" as RFC 3339: extra text after the time"},
      {"yes", "parsing time \"yes\" as RFC 3339: invalid format"},
  };
  for (const Case& c : cases) {
    auto t = Timestamp::ParseRFC3339(c.in);
    // One column serves both outcomes: a case that parses when it should fail, or the reverse,
    // shows up as a mismatch of text.
    EXPECT_EQ(t.ok() ? t->FormatRFC3339Nano() : t.error().message(), c.out) << c.in;
  }
  auto t = Timestamp::ParseRFC3339("2024-05-01T12:00:00+02:00");
  ASSERT_TRUE(t.ok());
  // 12:00 at +02:00 is 10:00 UTC, so the offset is subtracted to reach the instant.
  EXPECT_EQ(t->unix_seconds(), 1714557600);
  EXPECT_EQ(t->zone(), Zone::Fixed(7200));
}

// Registered a second time with TZ=Asia/Kolkata, where the local offset is a fixed +05:30.
TEST(TimestampTest, LocalZoneUsesTheOffsetAtThatInstant) {
  const char* tz = std::getenv("TZ");
  // The null check comes first because a std::string cannot be built from a null pointer.
  if (tz == nullptr || std::string(tz) != "Asia/Kolkata")
    GTEST_SKIP() << "runs with TZ=Asia/Kolkata";
  EXPECT_EQ(Timestamp::FromUnix(0, 0, Zone::Local()).FormatRFC3339Nano(),
            "1970-01-01T05:30:00+05:30");
  // 19800 is 5 * 3600 + 30 * 60, the same +05:30 asked for at another instant.
  EXPECT_EQ(Zone::Local().OffsetAt(1719835200), 19800);
}

}  // namespace
}  // namespace morva::value
