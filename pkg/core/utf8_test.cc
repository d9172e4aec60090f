/*
 * Checks the UTF-8 helpers, and the quoting done by Quote and by Sprintf with %q, against tables
 * of byte strings. The tests share no state. Failure messages pass the input through Quote, so
 * that raw bytes stay readable.
 */
#include "pkg/core/utf8.h"

#include <gtest/gtest.h>

#include <string>

#include "pkg/core/sprintf.h"

namespace vt::core {
namespace {

TEST(Utf8Test, DecodeRuneRejectsEveryInvalidForm) {
  struct Case {
    std::string in;
    int32_t rune;
    size_t len;
  };
  // The rejected rows expect length 1 however many bytes the broken form spans: e0 80 af still
  // gives 1, so a caller would go on at 80.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\x80", -1, 1},              // stray continuation byte
      {"\xc3", -1, 1},              // truncated
      {"\xc0\xaf", -1, 1},          // overlong '/'
      {"\xe0\x80\xaf", -1, 1},      // overlong in three bytes
      {"\xed\xa0\x80", -1, 1},      // surrogate U+D800
      {"\xf4\x90\x80\x80", -1, 1},  // above U+10FFFF
      {"\xff", -1, 1},
  };
  for (const Case& c : cases) {
    const DecodedRune d = DecodeRune(c.in, 0);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.len, c.len) << Quote(c.in);
  }
}

TEST(Utf8Test, AppendRuneRoundTrips) {
  // One value for each encoded length, 1 to 4 bytes: 0x7FF is the last that fits in two, 0x10FFFF
  // the last code point of all.
  for (char32_t r : {char32_t{0x41}, char32_t{0x7FF}, char32_t{0xFFFD}, char32_t{0x10FFFF}}) {
    std::string s;
    AppendRune(&s, r);
    const DecodedRune d = DecodeRune(s, 0);
    EXPECT_EQ(static_cast<char32_t>(d.rune), r);
    EXPECT_EQ(d.len, s.size());
  }
}

TEST(Utf8Test, ValidationAndReplacement) {
  // The literal after \xff is split because b is a hex digit and would be read as part of the
  // escape.
  const std::pair<std::string, std::string> cases[] = {
      {"plain ascii text longer than eight", "plain ascii text longer than eight"},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
      {"a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"0123456789\xc0\xafz", "0123456789\xef\xbf\xbd\xef\xbf\xbdz"},  // overlong: two bytes
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},  // truncated at the end
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ToValidUTF8(in), want) << Quote(in);
    // Replacement leaves valid input untouched and changes any other, so equality with want
    // doubles as the expected validity.
    EXPECT_EQ(IsValidUTF8(in), in == want) << Quote(in);
  }
}

TEST(Utf8Test, QuoteEscapesWhatDoesNotPrint) {
  const std::pair<std::string, std::string> cases[] = {
      {"p", "\"p\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x1f\x7f", 3), "\"\\x00\\x1f\\x7f\""},
      {"caf\xc3\xa9 \xe6\x97\xa5", "\"caf\xc3\xa9 \xe6\x97\xa5\""},  // printable non-ASCII stays
      {"\xc2\xa0", "\"\\u00a0\""},                                   // no-break space
      {"\xe2\x80\xa8", "\"\\u2028\""},                               // line separator
      {"\xef\xbb\xbf", "\"\\ufeff\""},                               // byte-order mark (format)
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},                       // language tag
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},                  // emoji is a symbol
      {"a\xffz", "\"a\\xffz\""},
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate is three invalid bytes
      {"(", "\"(\""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
  EXPECT_EQ(Sprintf("failed to compile regexp %q: %s", "a\tb", "x"),
            "failed to compile regexp \"a\\tb\": x");
}

}  // namespace
}  // namespace vt::core
