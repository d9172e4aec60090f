#include "pkg/core/base64.h"

#include "gtest/gtest.h"

namespace vt::core {
namespace {

TEST(Base64Test, EncodesEachTailInBothAlphabets) {
  struct Case {
    std::string_view raw;
    Base64Alphabet alphabet;
    bool pad;
    std::string_view want;
  };
  const Case cases[] = {
      {"", Base64Alphabet::kStd, true, ""},
      {"f", Base64Alphabet::kStd, true, "Zg=="},
      {"fo", Base64Alphabet::kStd, true, "Zm8="},
      {"foo", Base64Alphabet::kStd, true, "Zm9v"},
      {"foob", Base64Alphabet::kStd, true, "Zm9vYg=="},
      {"fooba", Base64Alphabet::kStd, true, "Zm9vYmE="},
      {"foobar", Base64Alphabet::kStd, true, "Zm9vYmFy"},
      {"f", Base64Alphabet::kURL, false, "Zg"},
      {"fo", Base64Alphabet::kURL, false, "Zm8"},
      {"\xfb\xff", Base64Alphabet::kStd, true, "+/8="},
      {"\xfb\xff", Base64Alphabet::kURL, true, "-_8="},
      {"\xfb\xff\xbf", Base64Alphabet::kURL, false, "-_-_"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw, c.alphabet, c.pad), c.want) << c.want;
  }
  // Appending keeps what the buffer held.
  std::string out = "x:";
  AppendBase64(&out, "foob");
  EXPECT_EQ(out, "x:Zm9vYg==");
}

}  // namespace
}  // namespace vt::core
