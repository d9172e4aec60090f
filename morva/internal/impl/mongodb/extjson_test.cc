// The Extended JSON writer on documents built here: number forms in both modes, string escapes
// (HTML characters kept, text that is not UTF-8 replaced), and documents it must refuse.

#include "morva/internal/impl/mongodb/extjson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "morva/internal/impl/mongodb/bson_doc.h"

namespace morva::impl::mongodb {
namespace {

TEST(ExtJSON, DoublesInBothModes) {
  struct tc {
    double d;
    const char* canonical;
    const char* relaxed;
  };
  // The rows sit on the edges of formatDouble: 1e15 and 0.0001 are still plain decimals, while
  // 1e16 and 1.5e-5 take E notation. Negative zero must keep its sign, and NaN and infinity look
  // the same in both modes.
  const tc cases[] = {
      {1.0, R"({"v":{"$numberDouble":"1.0"}})", R"({"v":1.0})"},
      {-1.25, R"({"v":{"$numberDouble":"-1.25"}})", R"({"v":-1.25})"},
      {0.1, R"({"v":{"$numberDouble":"0.1"}})", R"({"v":0.1})"},
      {-0.0, R"({"v":{"$numberDouble":"-0.0"}})", R"({"v":-0.0})"},
      {1e15, R"({"v":{"$numberDouble":"1000000000000000.0"}})", R"({"v":1000000000000000.0})"},
      {1e16, R"({"v":{"$numberDouble":"1.0E+16"}})", R"({"v":1.0E+16})"},
      {1.5e-5, R"({"v":{"$numberDouble":"1.5E-5"}})", R"({"v":1.5E-5})"},
      {0.0001, R"({"v":{"$numberDouble":"0.0001"}})", R"({"v":0.0001})"},
      {std::numeric_limits<double>::quiet_NaN(), R"({"v":{"$numberDouble":"NaN"}})",
       R"({"v":{"$numberDouble":"NaN"}})"},
      {-std::numeric_limits<double>::infinity(), R"({"v":{"$numberDouble":"-Infinity"}})",
       R"({"v":{"$numberDouble":"-Infinity"}})"},
  };
  for (const tc& c : cases) {
    Bson b = NewBson();
    BSON_APPEND_DOUBLE(b.get(), "v", c.d);
    EXPECT_EQ(*MarshalExtJSON(*b, true), c.canonical) << c.d;
    EXPECT_EQ(*MarshalExtJSON(*b, false), c.relaxed) << c.d;
  }
}

TEST(ExtJSON, StringsKeepHTMLAndReplaceBrokenUTF8) {
  Bson b = NewBson();
  // The bytes e2 80 a8 are U+2028 and must come out escaped, while 0x7f stays raw. The NUL is
  // added as a counted string because a plain literal would end there.
  const std::string s = std::string("<a href=\"x\">&</a>\t\x7f\xe2\x80\xa8") + "\xff" + "é" +
                        std::string(1, '\0') + "z";
  // The explicit size carries the text past its NUL, and the quote in the key shows that keys are
  // escaped like values.
  bson_append_utf8(b.get(), "k\"ey", -1, s.data(), static_cast<int>(s.size()));
  EXPECT_EQ(*MarshalExtJSON(*b, true),
            "{\"k\\\"ey\":\"<a href=\\\"x\\\">&</a>\\t\x7f\\u2028\\ufffd\xc3\xa9\\u0000z\"}");
}

TEST(ExtJSON, DatesOutsideTheISORangeStayNumbers) {
  Bson b = NewBson();
  // The last millisecond written as text and the first one written as a number.
  BSON_APPEND_DATE_TIME(b.get(), "last", 253402300799999);
  BSON_APPEND_DATE_TIME(b.get(), "after", 253402300800000);
  EXPECT_EQ(*MarshalExtJSON(*b, false), R"({"last":{"$date":"9999-12-31T23:59:59.999Z"},)"
                                        R"("after":{"$date":{"$numberLong":"253402300800000"}}})");
}

TEST(ExtJSON, RefusesMalformedAndTooDeepDocuments) {
  // A string element claiming 100 bytes in a document of 13.
  const uint8_t broken[] = {13, 0, 0, 0, 0x02, 'a', 0, 100, 0, 0, 0, 'x', 0};
  bson_t b;
  // This succeeds because the length header, 13, matches the buffer and the final byte is zero.
  // The bad string length inside is left for MarshalExtJSON to find.
  ASSERT_TRUE(bson_init_static(&b, broken, sizeof broken));
  EXPECT_FALSE(MarshalExtJSON(b, true).ok());

  Bson deep = NewBson();
  // The outermost document has depth 0 and the innermost depth 300, past the writer's limit of
  // 200. Each append copies the inner bytes, so deep can be replaced afterwards.
  for (int i = 0; i < 300; ++i) {
    Bson outer = NewBson();
    BSON_APPEND_DOCUMENT(outer.get(), "d", deep.get());
    deep = std::move(outer);
  }
  EXPECT_FALSE(MarshalExtJSON(*deep, false).ok());
}

}  // namespace
}  // namespace morva::impl::mongodb
