/*
 * Pins the SCRAM building blocks to fixed outputs and checks that both message parsers reject
 * malformed input. The crypto tests compare hashes with known vectors and send base64 there and
 * back; the message tests check one parsed message field by field, then run a list of bad ones,
 * each printed when it fails.
 */
#include "tavix/sasl/scram.h"

#include <gtest/gtest.h>

#include <vector>

namespace tavix::sasl {
namespace {

std::string Hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // The unsigned type matters: as a signed char, 0xff shifted right by 4 would be -1 and index
  // before the digit table.
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

TEST(ScramCrypto, KnownVectors) {
  // HMAC-SHA-512 test case 2 of RFC 4231.
  EXPECT_EQ(Hex(HmacSha512("Jefe", "what do ya want for nothing?")),
            "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
            "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737");
  // PBKDF2-HMAC-SHA-512, password "password", salt "salt", one iteration.
  EXPECT_EQ(Hex(SaltedPassword("password", "salt", 1)),
            "867f70cf1ade02cff3752599a3a53dc4af34c7a669815ae5d513554e1c8cf252"
            "c02d470a285a0501bad999bfe943c08f050235d7d68b1da55e63f73b60a57fce");
}

TEST(ScramCrypto, Base64RoundTripAndRejects) {
  // Lengths 1, 2 and 3 cover two, one and no padding characters. The explicit length 3 keeps the
  // leading NUL byte in the last sample.
  for (std::string s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)}) {
    auto back = Base64Decode(Base64Encode(s));
    ASSERT_TRUE(back.has_value()) << s;
    EXPECT_EQ(*back, s);
  }
  EXPECT_EQ(Base64Encode("n,,"), "biws");
  for (const char* bad : {"abc", "ab=c", "a===", "====", "ab$d", "YQ==YQ=="}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(ScramMessages, ClientFirst) {
  auto cf = ParseClientFirst("n,,n=us=2Cer=3D,r=abc123");
  ASSERT_TRUE(cf.ok()) << cf.error().message();
  EXPECT_EQ(cf->username, "us,er=");
  EXPECT_EQ(cf->nonce, "abc123");
  EXPECT_EQ(cf->bare, "n=us=2Cer=3D,r=abc123");
  EXPECT_EQ(cf->gs2_header, "n,,");
  // An authorization ID passes when it equals the username; the list below has a=eve with n=bob,
  // which must fail.
  EXPECT_TRUE(ParseClientFirst("n,a=bob,n=bob,r=x").ok());

  for (const char* bad :
       {"", "n,", "p=tls-unique,,n=a,r=b", "x,,n=a,r=b", "n,,r=b", "n,,n=,r=b", "n,,n=a",
        "n,,n=a,r=", "n,,n=a=zz,r=b", "n,a=eve,n=bob,r=x", "n,,m=ext,n=a,r=b",
        "n,,n=a,r=b,tokenauth=true", "n,,n=a,r=b c", "n,q,n=a,r=b"}) {
    EXPECT_FALSE(ParseClientFirst(bad).ok()) << bad;
  }
}

TEST(ScramMessages, ClientFinal) {
  const std::string proof = Base64Encode(std::string(64, 'p'));
  auto f = ParseClientFinal("c=biws,r=nonce,p=" + proof);
  ASSERT_TRUE(f.ok()) << f.error().message();
  EXPECT_EQ(f->channel_binding, "n,,");
  EXPECT_EQ(f->nonce, "nonce");
  EXPECT_EQ(f->proof, std::string(64, 'p'));
  EXPECT_EQ(f->without_proof, "c=biws,r=nonce");

  // "short" is valid base64 but decodes to 5 bytes, not the 64 of a SHA-512 proof.
  for (std::string bad :
       {std::string(""), std::string("c=biws"), std::string("c=biws,r=nonce"),
        "c=biws,r=nonce,p=" + Base64Encode("short"), "c=%%,r=nonce,p=" + proof,
        "r=nonce,c=biws,p=" + proof, "c=biws,p=" + proof, std::string("c=biws,r=n,p=***")}) {
    EXPECT_FALSE(ParseClientFinal(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace tavix::sasl
