#include "pkg/xcrypto/digest.h"

#include <gtest/gtest.h>

#include <optional>

#include "pkg/xcrypto/jws.h"

namespace vt::xcrypto {
namespace {

// Published test vectors: FIPS 180-2 for SHA-256, RFC 4231 case 2 for HMAC-SHA256.
TEST(DigestTest, KnownVectors) {
  EXPECT_EQ(HexSHA256(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(HexSHA256("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HexEncode(HMACSHA256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(HexEncode(HMACSHA1("Jefe", "what do ya want for nothing?")),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
}

TEST(DigestTest, Encodings) {
  EXPECT_EQ(QueryEscape("a b/~c&"), "a+b%2F~c%26");
  EXPECT_EQ(HexEncode(std::string("\x00\x7f\xff", 3)), "007fff");
  EXPECT_EQ(Base64Encode("ab"), "YWI=");
  EXPECT_EQ(*Base64Decode("YWI="), "ab");
  EXPECT_FALSE(Base64Decode("YWI").ok());
  EXPECT_EQ(URIEncode("a b/c~-_.*", false), "a%20b%2Fc~-_.%2A");
  EXPECT_EQ(URIEncode("a b/c", true), "a%20b/c");
  EXPECT_EQ(BasicISO8601(core::WallTime(std::chrono::seconds(1440938160))), "20150830T123600Z");
}

// Standard base64 with padding, strictly: text from outside (salts, authorization headers,
// stored hashes) that is not exactly that is refused rather than read as something else.
TEST(DigestTest, Base64DecodeTakesOnlyPaddedStandardText) {
  struct Case {
    std::string text;
    std::optional<std::string> want;  // nothing: refused
  } cases[] = {
      {"", ""},
      {"YQ==", "a"},
      {"YWI=", "ab"},
      {"YWJj", "abc"},
      {"YWJjZA==", "abcd"},
      {"+/+/", "\xfb\xff\xbf"},
      {"AAAA", std::string(3, '\0')},
      {"YWI", std::nullopt},           // not a whole group
      {"YQ", std::nullopt},            // padding left out
      {"YQ==YQ==", std::nullopt},      // padding inside the text
      {"YW=I", std::nullopt},          // padding before a letter
      {"=AAA", std::nullopt},          // padding first
      {"Y===", std::nullopt},          // three padding signs
      {"====", std::nullopt},          // padding only
      {" YWI=   ", std::nullopt},      // blanks are not part of the alphabet
      {"YWI=\n\n\n\n", std::nullopt},  // nor are line ends
      {"YW\nI", std::nullopt},
      {"-_-_", std::nullopt},  // the URL alphabet
      {"YW*=", std::nullopt},
      {std::string("YW\0=", 4), std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = Base64Decode(c.text);
    if (c.want) {
      ASSERT_TRUE(got.ok()) << HexEncode(c.text) << ": " << got.error().message();
      EXPECT_EQ(*got, *c.want) << HexEncode(c.text);
    } else {
      EXPECT_FALSE(got.ok()) << HexEncode(c.text) << " decoded to " << HexEncode(*got);
    }
  }
  for (size_t n = 0; n < 64; ++n) {
    std::string raw;
    for (size_t i = 0; i < n; ++i) raw.push_back(static_cast<char>(i * 37 + n));
    auto back = Base64Decode(Base64Encode(raw));
    ASSERT_TRUE(back.ok()) << n;
    EXPECT_EQ(*back, raw) << n;
  }
}

// Base64url differs from base64 in two letters and drops the padding; signing needs a key.
TEST(DigestTest, JWSPieces) {
  EXPECT_EQ(Base64URLEncode(""), "");
  EXPECT_EQ(Base64URLEncode("f"), "Zg");
  EXPECT_EQ(Base64URLEncode("\xfb\xff\xbf"), "-_-_");
  EXPECT_EQ(Base64URLEncode(R"({"alg":"RS256","typ":"JWT"})"),
            "eyJhbGciOiJSUzI1NiIsInR5cCI6IkpXVCJ9");
  EXPECT_FALSE(DigestSign(nullptr, nullptr, "data").ok());
  EXPECT_FALSE(CompactJWS(nullptr, nullptr, "{}", "{}").ok());
}

}  // namespace
}  // namespace vt::xcrypto
