#include "pkg/logging/attr.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace vt::logging {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(JSONStringTest, EscapesAndRepairs) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\s", R"("q\"b\\s")"},
      {"nl\n cr\r tab\t", R"("nl\n cr\r tab\t")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\x01\x1f", R"("\u0001\u001f")"},
      {"<&>", R"("<&>")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      // Invalid UTF-8: a stray byte, a truncated sequence, an overlong form, a surrogate.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"a\xe2\x82", R"("a\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"ls\xe2\x80\xa8ps\xe2\x80\xa9", R"("ls\u2028ps\u2029")"},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONString(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(JSONFloatTest, WritesShortestForms) {
  struct Case {
    double in;
    std::string want;
  };
  const Case cases[] = {
      {0, "0"},
      {1.5, "1.5"},
      {-2, "-2"},
      {0.1, "0.1"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {1.5e-10, "1.5e-10"},
      {0.000001, "0.000001"},
      {std::nan(""), "\"NaN\""},
      {std::numeric_limits<double>::infinity(), "\"+Inf\""},
      {-std::numeric_limits<double>::infinity(), "\"-Inf\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJSONFloat(&out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

class LocalTimeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    saved_ = tz ? std::optional<std::string>(tz) : std::nullopt;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void UseZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalTimeTest, FormatsFractionAndZone) {
  UseZone("UTC");
  const core::WallTime t(seconds(1700000000));
  struct Case {
    core::WallTime t;
    std::string want;
  };
  const Case utc[] = {
      {t, "2023-11-14T22:13:20Z"},
      {t + nanoseconds(500000000), "2023-11-14T22:13:20.5Z"},
      {t + nanoseconds(123456789), "2023-11-14T22:13:20.123456789Z"},
      {t + nanoseconds(1000), "2023-11-14T22:13:20.000001Z"},
      {core::WallTime(nanoseconds(-1)), "1969-12-31T23:59:59.999999999Z"},
      {kZeroTime, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : utc) {
    std::string out;
    AppendLocalRFC3339Nano(&out, c.t);
    EXPECT_EQ(out, c.want);
  }
  UseZone("XST-05:30");
  std::string out;
  AppendLocalRFC3339Nano(&out, t);
  EXPECT_EQ(out, "2023-11-15T03:43:20+05:30");
  UseZone("YST+03");
  out.clear();
  AppendLocalRFC3339Nano(&out, t);
  EXPECT_EQ(out, "2023-11-14T19:13:20-03:00");
}

TEST(ValueTest, TextForms) {
  EXPECT_EQ(Value::String("x").Text(), "x");
  EXPECT_EQ(Value::Bool(true).Text(), "true");
  EXPECT_EQ(Value::Int64(-7).Text(), "-7");
  EXPECT_EQ(Value::Uint64(18446744073709551615ULL).Text(), "18446744073709551615");
  EXPECT_EQ(Value::Duration(std::chrono::milliseconds(1500)).Text(), "1.5s");
  EXPECT_EQ(Value::Err(core::Error("boom")).Text(), "boom");
  EXPECT_TRUE(Value::Err(core::Error()).IsEmpty());
  EXPECT_EQ(Value::Strings(std::vector<std::string>{"a", "b"}).Text(), "[a b]");
}

TEST(ArgsTest, PairsAndAttrsMix) {
  auto attrs = Args("k", "v", IntAttr("n", 3), "b", true, "u", uint32_t{7}, "d",
                    std::chrono::milliseconds(2), "f", 0.5, "e", core::Error("x"));
  ASSERT_EQ(attrs.size(), 7u);
  EXPECT_TRUE(attrs[0].Equal(StringAttr("k", "v")));
  EXPECT_TRUE(attrs[1].Equal(IntAttr("n", 3)));
  EXPECT_TRUE(attrs[2].Equal(BoolAttr("b", true)));
  EXPECT_TRUE(attrs[3].Equal(Uint64Attr("u", 7)));
  EXPECT_TRUE(attrs[4].Equal(DurationAttr("d", std::chrono::milliseconds(2))));
  EXPECT_TRUE(attrs[5].Equal(Float64Attr("f", 0.5)));
  EXPECT_EQ(attrs[6].value.kind(), ValueKind::kAny);
  EXPECT_EQ(attrs[6].value.Text(), "x");
}

}  // namespace
}  // namespace vt::logging
