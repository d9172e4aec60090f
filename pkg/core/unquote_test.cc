/*
 * Checks Unquote on literals with known results, on malformed ones, and on the output of Quote.
 */
#include <gtest/gtest.h>

#include "pkg/core/sprintf.h"

namespace vt::core {
namespace {

TEST(UnquoteTest, ReadsGoLiterals) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // Raw strings leave the escapes for Unquote to read. "\xff" and "A" are separate pieces because
  // a C++ hex escape would otherwise take the A as another digit.
  const Case ok[] = {
      {R"("")", ""},
      {R"("a\"b\\c")", "a\"b\\c"},
      {R"("\a\b\f\n\r\t\v")", "\a\b\f\n\r\t\v"},
      {R"("\xff\x41")",
       "\xff"
       "A"},
      {R"("\101\u00e9\U0001F600")", "A\xc3\xa9\xf0\x9f\x98\x80"},
      {"\"\xc3\xa9\"", "\xc3\xa9"},
      {"`raw \\n\r`", "raw \\n"},
      {R"('x')", "x"},
      {R"('\'')", "'"},
  };
  for (const Case& c : ok) {
    auto r = Unquote(c.in);
    ASSERT_TRUE(r.ok()) << c.in;
    EXPECT_EQ(*r, c.want) << c.in;
  }
  for (std::string_view bad :
       {"", "\"", "x", R"("a)", R"("a"b")", R"("\q")", R"("\x4")", R"("\uD800")", R"("\400")",
        "\"a\nb\"", R"('ab')", R"("\'")", R"('\"')"}) {
    auto r = Unquote(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(), "invalid syntax");
  }
}

// Whatever Quote writes, Unquote reads back.
TEST(UnquoteTest, InvertsQuote) {
  for (std::string_view s : {std::string_view("plain"), std::string_view("a\"\\\n\x01\x7f"),
                             std::string_view("\xff\xfe bad"), std::string_view("\xe2\x80\x8b zw"),
                             std::string_view("\xf0\x9f\x98\x80")}) {
    auto r = Unquote(Quote(s));
    ASSERT_TRUE(r.ok()) << Quote(s);
    EXPECT_EQ(*r, s);
  }
}

}  // namespace
}  // namespace vt::core
