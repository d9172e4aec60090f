/*
 * Renders records by layout strings and compares the result with exact bytes or exact error
 * messages. Most cases go through AppendFormat, which parses the layout afresh on each call; the
 * counter test keeps one formatter across two calls to show what carries over. The strftime test
 * takes the C library as its reference over many instants, then pins with literals the directives
 * where the two differ. Output buffers are filled beforehand in the tables, since appending to
 * them is part of the contract.
 */
#include "zolvane/pkg/zir/record_formatter.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

#include "zolvane/pkg/zir/fetch_decode.h"

namespace zolvane::zir {
namespace {

Record sample() {
  Record r;
  r.Topic = "tpc";
  r.Partition = 3;
  r.Offset = 0x12345;
  r.Key = std::string("key");
  r.Value = std::string("val\x01", 4);
  r.Headers = {{"a", "1"}, {"b", "2"}};
  r.LeaderEpoch = 7;
  r.ProducerID = 99;
  r.ProducerEpoch = 2;
  // The low three bits are the codec, 0x13 & 7 = 3; 0x10 is the transactional bit. Bits 0x08 and
  // 0x20 are clear, so the timestamp type prints 0 and control-bit false.
  r.Attrs.attrs = 0x13;                         // lz4, transactional
  r.Timestamp = timeFromMillis(1700000000123);  // 2023-11-14 22:13:20.123 UTC
  return r;
}

TEST(RecordFormatterTest, Layouts) {
  struct Case {
    const char* layout;
    std::string want;
  };
  Record r = sample();
  Record noKey;
  noKey.Attrs.attrs = 0x86;  // no timestamp type, codec 6
  // Narrow number layouts keep the low bits: offset 0x12345 gives 5 for hex4 and 45 for hex8.
  // Unpacking <H from "va" reads 0x6176, 24950, and $ then objects to the two bytes left. Each %h
  // block has its own %i, so two blocks over two headers print 1212. The literal after \x45 is
  // split because a hex escape swallows all hex digits that follow.
  const Case cases[] = {
      {"%v\\n", std::string("val\x01\n", 5)},
      {"%%|%{|%}", "%|{|}"},
      {"%k{", "key{"},
      {"%t %T %K %V %H %p %o %e %x %y", "tpc 3 3 4 2 3 74565 7 99 2"},
      {"%o{hex16}|%o{hex}|%o{hex4}|%o{hex8}|%o{hex32}|%o{hex64}",
       "2345|12345|5|45|00012345|0000000000012345"},
      {"%o{big16}", "\x23\x45"},
      {"%o{little16}", "\x45\x23"},
      {"%o{big32}", std::string("\x00\x01\x23\x45", 4)},
      {"%o{little64}", std::string("\x45\x23\x01\x00\x00\x00\x00\x00", 8)},
      {"%o{byte}%o{ascii}%o{number}%o{bool}%H{bool}",
       "\x45"
       "7456574565truetrue"},
      {"%k{base64}|%v{base64raw}|%v{hex}|%k{}", "a2V5|dmFsAQ|76616c01|key"},
      {"%d", "1700000000123"},
      {"%d{hex}", "18bcfe5687b"},
      {"%d{strftime[%Y-%m-%d %H:%M:%S]}", "2023-11-14 22:13:20"},
      {"%d{strftime{{%F}}}", "2023-11-14"},
      {"%d{strftime##%T##}", "22:13:20"},
      {"%d{reftime[2006-01-02T15:04:05.000Z07:00 Mon Jan _2 3PM MST -0700 .999]}",
       "2023-11-14T22:13:20.123Z Tue Nov 14 10PM UTC +0000 .123"},
      {"%a{compression} %a{compression;number} %a{timestamp-type} %a{transactional-bit} "
       "%a{control-bit;bool}",
       "lz4 3 0 1 false"},
      {"%h{%k=%v;}", "a=1;b=2;"},
      {"%h{%i}%h{%i}", "1212"},
      {"%H %h{[%k{hex}]}", "2 [61][62]"},
      {"\\x41\\t\\r\\\\\\x-1", "A\t\r\\\xff"},
      {"%v{unpack[>I]}", "1986096129"},
      {"%v{unpack[<H$]}", "24950%!$(not end-of-input)"},
      {"%v{unpack[<bBcx.]}",
       "118"
       "97"
       "l"
       "\x01"},
      {"%v{unpack[qs]}", "%!%s(have 4 bytes, need 8)"},
      {"%v{unpack((ccccc))}", "val\x01%!c(no bytes available)"},
  };
  for (const Case& c : cases) {
    // The prefix shows that rendering appends; clearing or overwriting the buffer would lose it.
    std::string got = "pre:";
    vt::core::Error err = AppendFormat(r, got, c.layout);
    EXPECT_FALSE(err) << c.layout << ": " << err.message();
    EXPECT_EQ(got, "pre:" + c.want) << c.layout;
  }

  std::string got;
  // An absent key writes nothing and counts as length 0. Codec 6 has no name, hence "unknown", and
  // bit 0x80 makes the timestamp type -1.
  ASSERT_FALSE(AppendFormat(noKey, got, "%a{compression} %a{timestamp-type} [%k] %K"));
  EXPECT_EQ(got, "unknown -1 [] 0");
  got.clear();
  // AppendFormat takes no partition, so a partition escape can only write "<nil>" here.
  ASSERT_FALSE(AppendFormat(r, got, "%]"));
  EXPECT_EQ(got, "<nil>");

  Record oneByte;
  // H needs two bytes and finds one; the error text is written and the s after it adds nothing.
  oneByte.Value = std::string("\x07", 1);
  got.clear();
  ASSERT_FALSE(AppendFormat(oneByte, got, "%v{unpack[Hs]}"));
  EXPECT_EQ(got, "%!%s(have 1 bytes, need 2)");

  Record be;
  // The explicit length is needed, as a plain literal would stop at the first zero byte. Read
  // big-endian, 00 00 01 00 is 256.
  be.Value = std::string("\0\0\x01\0", 4);
  got.clear();
  ASSERT_FALSE(AppendFormat(be, got, "%v{unpack[>I]}"));
  EXPECT_EQ(got, "256");

  Record neg;
  // Hex shows the 64-bit two's complement pattern, sixteen f digits, not a minus sign.
  neg.Offset = -1;
  got.clear();
  ASSERT_FALSE(AppendFormat(neg, got, "%o{hex}"));
  EXPECT_EQ(got, "ffffffffffffffff");
}

// Each %i takes the next number from a counter the formatter keeps between calls, so the first
// call prints 1 2 and the second 3 4, even though the second has no record.
TEST(RecordFormatterTest, CounterPartitionAndMissingRecord) {
  auto f = NewRecordFormatter("%i %i|%[ %| %]|%p %d %k %a{control-bit}");
  ASSERT_TRUE(f.ok());
  FetchPartition p;
  // Three different values, so that swapping the start, stable and high watermark escapes would
  // show.
  p.LogStartOffset = 4;
  p.LastStableOffset = 8;
  p.HighWatermark = 9;
  Record r = sample();
  std::string out;
  (*f)->AppendRecord(out, &r, &p);
  EXPECT_EQ(out, "1 2|4 8 9|3 1700000000123 key 0");
  out.clear();
  (*f)->AppendRecord(out, nullptr, nullptr);
  EXPECT_EQ(out, "3 4|<nil> <nil> <nil>|<nil> <nil> <nil> <nil>");
}

TEST(RecordFormatterTest, LayoutErrors) {
  struct Case {
    const char* layout;
    const char* want;
  };
  // "\x80" fails because the digits are read as a signed byte, whose largest value is 127, while
  // "\x-1" parses and gives 0xff. In "%v{unpack}" the brace itself is taken as the opening
  // delimiter, so its end is missing. Nothing may follow s, which already uses up the input.
  const Case cases[] = {
      {"abc%", "invalid escape sequence at end of layout string"},
      {"%q", "unknown escape sequence %q"},
      {"%a", "missing open brace sequence on %a signifying how attributes should be written"},
      {"%a{nope}", "unknown %a formatting"},
      {"%a{compression;hexx}", "invalid output number layout \"hexx\""},
      {"%h", "missing open brace sequence on %h signifying how headers are written"},
      {"%h{}", "invalid header layout: missing closing brace in \"}\""},
      {"%h{%k", "invalid header layout: missing closing brace in \"%k\""},
      {"%h{%q}", "invalid header layout \"%q\": unknown escape sequence %q"},
      {"%k{zip}", "unknown %k{ escape"},
      {"%v{unpack", "unpack parse err: empty layout"},
      {"%v{unpack}", "unpack parse err: missing end delim \"}\""},
      {"%v{unpack[I}", "unpack parse err: missing end delim \"]\""},
      {"%v{unpack[I]x}", "unpack missing closing } in \"unpack[I]x}\""},
      {"%v{unpack[sI]}", "unpack formatting parse err: already saw end-of-input parsing character"},
      {"%v{unpack[Z]}", "unpack formatting parse err: invalid unpack parsing character Z"},
      {"%d{strftime", "strftime parse err: empty layout"},
      {"%d{strftime[%F]x", "%d{strftime missing closing } in \"strftime[%F]x\""},
      {"%d{reftime[2006}", "reftime parse err: missing end delim \"]\""},
      {"%d{reftime[2006]", "%d{reftime missing closing } in \"reftime[2006]\""},
      {"%d{later}", "unknown %d{ time layout in \"later}\""},
      {"%o{hex", "missing brace end } to close number format layout"},
      {"%o{octal}", "invalid output number layout \"octal\""},
      {"\\", "invalid slash escape at end of delim string"},
      {"\\x4", "invalid non-terminated hex escape sequence at end of delim string"},
      {"\\x80", "unable to parse hex escape sequence \"80\": parsing \"80\": value out of range"},
      {"\\xzz", "unable to parse hex escape sequence \"zz\": parsing \"zz\": invalid syntax"},
      {"\\q", "unknown slash escape sequence \"q\""},
  };
  for (const Case& c : cases) {
    std::string buf = "kept";
    Record r;
    vt::core::Error err = AppendFormat(r, buf, c.layout);
    EXPECT_EQ(err.message(), c.want) << c.layout;
    EXPECT_EQ(buf, "kept") << c.layout;
  }
}

// Formats in UTC, as the formatter does, by way of gmtime_r. strftime returns the length without
// the terminator, or 0 if the result does not fit in 256 bytes, which would come back as an empty
// string.
std::string glibcStrftime(const char* fmt, time_t secs) {
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[256];
  size_t n = strftime(buf, sizeof buf, fmt, &tm);
  return std::string(buf, n);
}

TEST(RecordFormatterTest, StrftimeMatchesGlibc) {
  // The directives whose meaning glibc shares in the C locale; %x (day first here), %Z, %+,
  // the %E and %O modifiers (which write nothing here) and %s (which glibc reads in local
  // time) differ and are checked on their own below.
  const char* const kDirectives[] = {"%%", "%a", "%A", "%b", "%B", "%c", "%C", "%d", "%D", "%e",
                                     "%F", "%G", "%g", "%h", "%H", "%I", "%j", "%k", "%l", "%m",
                                     "%M", "%n", "%p", "%P", "%r", "%R", "%S", "%t", "%T", "%u",
                                     "%U", "%V", "%w", "%W", "%X", "%y", "%Y", "%z"};
  // A fixed seed repeats the same instants on each run with the same standard library.
  std::mt19937_64 rng(20261219);
  std::uniform_int_distribution<int64_t> instant(0, 4102444799);  // 1970 to the end of 2099
  std::vector<int64_t> secs;
  for (int i = 0; i < 2000; i++) secs.push_back(instant(rng));
  // Year ends and starts where ISO weeks belong to the neighbouring year.
  for (int64_t y : {1970, 1976, 1980, 1998, 2004, 2008, 2009, 2010, 2015, 2020, 2021, 2026, 2099}) {
    struct tm tm = {};
    tm.tm_year = static_cast<int>(y - 1900);
    // A zeroed tm_mday would mean the last day of the previous month; tm_mon 0 is already January.
    tm.tm_mday = 1;
    time_t start = timegm(&tm);
    // Noon of each day from four before to four after January 1. For example, January 1 2010, a
    // Friday, is in ISO week 53 of 2009, so %G and %Y differ. For 1970 this also gives instants
    // before the epoch.
    for (int d = -4; d <= 4; d++) secs.push_back(start + d * 86400 + 43200);
  }
  for (int64_t s : secs) {
    for (const char* d : kDirectives) {
      std::string got;
      strftimeAppendFormat(got, d, timeFromMillis(s * 1000));
      ASSERT_EQ(got, glibcStrftime(d, static_cast<time_t>(s))) << d << " at " << s;
    }
  }
  std::string got;
  // An unknown directive is copied as it stands, and so is a lone "%" at the end. %E and %O
  // swallow a directive letter after them, but the "|" after the last %E is kept.
  strftimeAppendFormat(got, "%s|%x|%Z|%+|%q|%Ey%Od%E|%", timeFromMillis(1700000000123));
  EXPECT_EQ(got, "1700000000|14/11/23|UTC|Tue Nov 14 22:13:20 UTC 2023|%q||%");
  // Twelve o'clock on the 12-hour clock; weeks of a year that starts on a Monday (2024).
  got.clear();
  strftimeAppendFormat(got, "%I %I", timeFromMillis(1800000));  // 00:30
  EXPECT_EQ(got, "12 12");
  got.clear();
  // %U counts weeks from the first Sunday, January 7, so January 1 is in week 00; %W counts from
  // the first Monday, which is that very day.
  strftimeAppendFormat(got, "%U %W", timeFromMillis(1704067200000));  // 2024-01-01
  EXPECT_EQ(got, "00 01");
}

}  // namespace
}  // namespace zolvane::zir
