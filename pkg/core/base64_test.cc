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

TEST(Base64Test, DecodesOnlyWhatTheFormAllows) {
  struct Case {
    std::string_view text;
    Base64Alphabet alphabet;
    bool pad;
    bool skip_line_breaks;
    std::string_view want;  // the bytes, or the error's text
  };
  const Case cases[] = {
      {"Zm9vYmE=", Base64Alphabet::kStd, true, false, "fooba"},
      {"Zm9vYg==", Base64Alphabet::kStd, true, false, "foob"},
      {"Zm9vYg", Base64Alphabet::kURL, false, false, "foob"},
      {"-_8=", Base64Alphabet::kURL, true, false, "\xfb\xff"},
      {"Zm9v\r\nYg==", Base64Alphabet::kStd, true, true, "foob"},
      {"Zm9v\nYg==", Base64Alphabet::kStd, true, false, "illegal base64 data at input byte 4"},
      {"Zm9vYg", Base64Alphabet::kStd, true, false, "illegal base64 data at input byte 6"},
      {"Zm9vYg==", Base64Alphabet::kURL, false, false, "illegal base64 data at input byte 6"},
      {"Zg==Zg==", Base64Alphabet::kStd, true, false, "illegal base64 data at input byte 4"},
      {"Z===", Base64Alphabet::kStd, true, false, "illegal base64 data at input byte 1"},
      {"Zm=v", Base64Alphabet::kStd, true, false, "illegal base64 data at input byte 3"},
      {"+/8=", Base64Alphabet::kURL, true, false, "illegal base64 data at input byte 0"},
      {"Z", Base64Alphabet::kURL, false, false, "illegal base64 data at input byte 1"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = Base64Decode(c.text, c.alphabet, c.pad, c.skip_line_breaks);
    EXPECT_EQ(got.ok() ? *got : got.error().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace vt::core
