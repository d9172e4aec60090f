/*
 * Checks the number parsers and printers with tables of inputs and expected text. Outcome turns a
 * parse result, value or error, into one string, so good and bad inputs share a table and the
 * exact error wording is tested as well. Since it prints floats with FormatFloat, the float
 * parsing tests depend on that printer too.
 */
#include "morva/internal/value/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace morva::value {
namespace {

constexpr const char* kSyntax = "invalid syntax";
constexpr const char* kRange = "value out of range";

// Comparing text also lets NaN match an expected value, which it would not do as a number, and
// tells "-0" from "0".
template <class T>
std::string Outcome(const vt::core::Result<T>& r) {
  if (!r.ok()) return "error: " + r.error().message();
  if constexpr (std::is_floating_point_v<T>) {
    // Widening a float to double is exact, so the digits printed are those of the double with the
    // same value.
    return FormatFloat(static_cast<double>(*r));
  } else {
    return std::to_string(*r);
  }
}

// Puts the input between quotes without escaping, so it suits inputs that have nothing to escape,
// as here.
std::string IntError(const std::string& in, const char* why) {
  return "error: parsing \"" + in + "\" as an integer: " + why;
}

// Runs each input through both signed parsers. The columns differ where a prefix or underscore
// matters: "010" is 10 in decimal but 8 as prefixed octal, and "08" is valid in decimal alone. The
// last rows stand on both sides of the int64_t limits.
TEST(NumbersTest, IntegerModes) {
  struct Case {
    std::string in;
    std::string decimal;
    std::string prefixed;
  };
  const Case cases[] = {
      {"42", "42", "42"},
      {"-42", "-42", "-42"},
      {"+7", "7", "7"},
      {"0x1F", IntError("0x1F", kSyntax), "31"},
      {"0X1f", IntError("0X1f", kSyntax), "31"},
      {"010", "10", "8"},
      {"0o17", IntError("0o17", kSyntax), "15"},
      {"0b101", IntError("0b101", kSyntax), "5"},
      {"1_000", IntError("1_000", kSyntax), "1000"},
      {"0x_1F", IntError("0x_1F", kSyntax), "31"},
      {"_1", IntError("_1", kSyntax), IntError("_1", kSyntax)},
      {"1__0", IntError("1__0", kSyntax), IntError("1__0", kSyntax)},
      {"1_", IntError("1_", kSyntax), IntError("1_", kSyntax)},
      {"08", "8", IntError("08", kSyntax)},
      {"0x", IntError("0x", kSyntax), IntError("0x", kSyntax)},
      {"0", "0", "0"},
      {"", IntError("", kSyntax), IntError("", kSyntax)},
      {"1.0", IntError("1.0", kSyntax), IntError("1.0", kSyntax)},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", IntError("9223372036854775808", kRange),
       IntError("9223372036854775808", kRange)},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", IntError("-9223372036854775809", kRange),
       IntError("-9223372036854775809", kRange)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(ParseIntDecimal(c.in)), c.decimal) << c.in;
    EXPECT_EQ(Outcome(ParseIntPrefixed(c.in)), c.prefixed) << c.in;
  }
  EXPECT_EQ(Outcome(ParseUintPrefixed("18446744073709551615")), "18446744073709551615");
  // One past the largest uint64_t: the product still fits and the last digit wraps the sum.
  EXPECT_EQ(Outcome(ParseUintPrefixed("18446744073709551616")),
            IntError("18446744073709551616", kRange));
  // The unsigned parser takes no sign, so '-' is a syntax error rather than a range error.
  EXPECT_EQ(Outcome(ParseUintPrefixed("-1")), IntError("-1", kSyntax));
}

// Covers the point at either end, hexadecimal mantissas, the words and the two range cases: too
// large is an error, too small is a zero that keeps its sign.
TEST(NumbersTest, FloatLiterals) {
  const std::pair<std::string, std::string> cases[] = {
      {"1.5", "1.5"},
      {"-2.5e3", "-2500"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1_000.5", "1000.5"},
      {"0x1.8p1", "3"},
      {"0x10", "error: parsing \"0x10\" as a float: invalid syntax"},  // needs a 'p' exponent
      {"inf", "+Inf"},
      {"-Infinity", "-Inf"},
      {"NaN", "NaN"},
      {"+nan", "error: parsing \"+nan\" as a float: invalid syntax"},
      {"infin", "error: parsing \"infin\" as a float: invalid syntax"},
      {"1e400", "error: parsing \"1e400\" as a float: value out of range"},
      {"-1e400", "error: parsing \"-1e400\" as a float: value out of range"},
      {"1e-400", "0"},
      {"-1e-400", "-0"},
      {"1e", "error: parsing \"1e\" as a float: invalid syntax"},
      {".", "error: parsing \".\" as a float: invalid syntax"},
      {"1.5x", "error: parsing \"1.5x\" as a float: invalid syntax"},
      {"", "error: parsing \"\" as a float: invalid syntax"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Outcome(ParseFloat64(in)), want) << in;
  // 1e39 fits a double but is above the largest float, about 3.4e38, so it fails in this width.
  EXPECT_EQ(Outcome(ParseFloat32("1e39")),
            "error: parsing \"1e39\" as a float: value out of range");
  EXPECT_EQ(*ParseFloat32("0.1"), 0.1f);
}

// Pairs values on both sides of the layout limits: 123456 against 1000000, and 0.0001 against
// 0.00001. The sum 0.1 + 0.2 needs all 17 digits to read back.
TEST(NumbersTest, ShortestText) {
  const std::pair<double, std::string> cases[] = {
      {1000000.0, "1e+06"},
      {123456.0, "123456"},
      {0.00001, "1e-05"},
      {0.0001, "0.0001"},
      {1.5, "1.5"},
      {1e21, "1e+21"},
      {1234567.0, "1.234567e+06"},
      {-0.0, "-0"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatFloat(in), want);
}

// Here the limits are those of JSON output: 1e20 and 1e-6 are plain, 1e21 and 1e-7 have exponents,
// the latter without a padding zero.
TEST(NumbersTest, JSONFloats) {
  const std::pair<double, std::string> cases[] = {
      {7.0, "7"},
      {1e21, "1e+21"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {-0.0, "-0"},
      {0.0, "0"},
      {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    EXPECT_TRUE(AppendJSONFloat(&out, in));
    EXPECT_EQ(out, want);
  }
  // Both refusals share one string, so a partial write by either would show in the last check.
  std::string out;
  EXPECT_FALSE(AppendJSONFloat(&out, std::nan("")));
  EXPECT_FALSE(AppendJSONFloat(&out, std::numeric_limits<double>::infinity()));
  EXPECT_EQ(out, "");
}

}  // namespace
}  // namespace morva::value
