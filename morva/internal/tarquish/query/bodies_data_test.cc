// The data built-ins through real mappings with the real catalogue: encoding, encryption and
// hashing; parsing and formatting; regular expressions; object and array inspection and
// transformation; sorting, merging and de-duplication. Each table row is a mapping, an input
// message and what the mapping gives (a document as compact JSON, bytes as they are, "Error(...)"
// or "Parse(...)"). A want ending in "*" matches as a prefix.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/codecs.h"
#include "morva/internal/tarquish/query/value_ops.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/tarquish/testutil/language.h"
#include "pkg/instrumentation/test_util.h"
#include "pkg/logging/logger.h"

namespace morva::tarquish::query {
namespace {

// One table row. The members are plain pointers, so the text behind them must outlive the table:
// string literals do, and a std::string passed through c_str() has to stay alive and unchanged
// until the table has run.
struct Case {
  const char* mapping;
  const char* input;
  const char* want;
};

// Fixture for the rows that go through the mapping parser. It starts the language once for the
// suite, runs a mapping on a message and matches the resulting text. The tests at the end of the
// file use plain TEST because they call bodies and helpers directly.
class DataBodiesTest : public ::testing::Test {
 protected:
  // Mappings are parsed against the global context, so start-up has to come before the first row.
  static void SetUpTestSuite() {
    // A static local is initialised once, so Start does not run again if the suite is set up more
    // than once in a process. The object is not deleted, which also avoids a destructor at exit.
    static const vt::core::Error* started = new vt::core::Error(Start(DefaultSteps()));
    // An Error tests true when it holds a failure, so this stops the set-up with the start-up
    // message instead of leaving each row to fail for an unclear reason.
    ASSERT_FALSE(*started) << started->message();
  }

  // An execution error as Error(<text>), without the statement's prefix.
  static std::string Run(std::string_view mapping, std::string_view input) {
    // Values, parse failures and execution failures all come back as text, so one string
    // comparison covers the three outcomes.
    std::string got = testutil::RunMapping(parser::GlobalContext(), mapping, input);
    const std::string prefix = "Error(failed assignment (line 1): ";
    // rfind with position 0 can match only at the start, so it acts as a prefix test. The closing
    // bracket of the old text remains and closes the new "Error(".
    if (got.rfind(prefix, 0) == 0) got = "Error(" + got.substr(prefix.size());
    return got;
  }

  // want with "*" standing for any run of characters.
  static bool Glob(std::string_view want, std::string_view got) {
    // The part before the first star is compared literally, and the rest is handed to a recursive
    // call, so a pattern may hold several stars, as in "Error(*: gcm decrypting failed: *)".
    const size_t star = want.find('*');
    // A pattern without a star has to match the whole text; this is also where the recursion ends.
    if (star == std::string_view::npos) return want == got;
    // If got is shorter than the literal part, substr returns fewer characters and the two differ.
    // Passing this test therefore proves that got has at least star characters.
    if (got.substr(0, star) != want.substr(0, star)) return false;
    // One more than the literal part is dropped, to take the star itself away.
    want.remove_prefix(star + 1);
    // remove_prefix is undefined beyond the end of the view; the comparison above guarantees the
    // length.
    got.remove_prefix(star);
    // i runs up to and including got.size(), so a star can take the entire rest. For "Error(*" the
    // remaining pattern is empty and matches only at that last position.
    for (size_t i = 0; i <= got.size(); ++i) {
      // With "a*c" on "abc" the pattern left is "c" and the text left is "bc": i = 0 compares "bc"
      // and fails, i = 1 compares "c" and succeeds.
      if (Glob(want, got.substr(i))) return true;
    }
    return false;
  }

  // Runs each row independently, since every call to Run gets its own mapping text and message. A
  // mismatch is reported with both and does not end the table.
  static void RunTable(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      const std::string got = Run(c.mapping, c.input);
      // The message is repeated in full because a table row has no name or number by which to find
      // it.
      EXPECT_TRUE(Glob(c.want, got))
          << c.mapping << " on " << c.input << "\n got:  " << got << "\n want: " << c.want;
    }
  }
};

// --- encoding, encryption, hashing ---

TEST_F(DataBodiesTest, CodecVectors) {
  using codecs::Base64;
  // RFC 4648, section 10, and the two bytes that tell the alphabets apart.
  const std::pair<const char*, const char*> rfc4648[] = {{"", ""},
                                                         {"f", "Zg=="},
                                                         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},
                                                         {"foob", "Zm9vYg=="},
                                                         {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
  // Each pair is checked in both directions. The lengths from 0 to 6 cover the three endings of
  // the encoding: no padding, one "=" and two.
  for (const auto& [raw, b64] : rfc4648) {
    EXPECT_EQ(codecs::EncodeBase64(raw, Base64::kStd), b64);
    EXPECT_EQ(codecs::DecodeBase64(b64, Base64::kStd).value(), raw);
  }
  // The bits of fb ff split into 111110, 111111 and 1111 padded with 00, that is 62, 63 and 60.
  // The first two are the only positions where the alphabets differ: "+/" in the standard form,
  // "-_" in the URL form. 60 is "8" in both.
  EXPECT_EQ(codecs::EncodeBase64("\xfb\xff", Base64::kStd), "+/8=");
  EXPECT_EQ(codecs::EncodeBase64("\xfb\xff", Base64::kURL), "-_8=");
  EXPECT_EQ(codecs::EncodeBase64("\xfb\xff", Base64::kRawURL), "-_8");
  // The raw form has no padding, so three characters at the end stand for two bytes.
  EXPECT_EQ(codecs::DecodeBase64("-_8", Base64::kRawURL).value(), "\xfb\xff");
  // Line breaks inside the text are skipped, as in base64 wrapped over several lines.
  EXPECT_EQ(codecs::DecodeBase64("Zm9v\r\nYmFy", Base64::kStd).value(), "foobar");
  // Inputs the decoder must refuse: missing or incomplete padding, too much padding, data after
  // the padding, padding in the raw form, characters of the other alphabet, a lone character whose
  // 6 bits cannot fill a byte, and a character outside any alphabet.
  struct Bad {
    const char* in;
    Base64 form;
  } bad[] = {{"Zg", Base64::kStd},       {"Zg=", Base64::kStd},     {"Z===", Base64::kStd},
             {"Zg==Zg==", Base64::kStd}, {"-_8=", Base64::kRawURL}, {"+/8=", Base64::kURL},
             {"Z", Base64::kRawURL},     {"Zm9v!", Base64::kStd}};
  for (const Bad& b : bad) {
    EXPECT_FALSE(codecs::DecodeBase64(b.in, b.form).ok()) << b.in;
  }
  // The offset counts from 0: four good characters take positions 0 to 3, and "!" is at 4.
  EXPECT_EQ(codecs::DecodeBase64("Zm9v!", Base64::kStd).error().message(),
            "illegal base64 data at input byte 4");

  // Output uses lower case, while decoding accepts both cases, even mixed in one text.
  EXPECT_EQ(codecs::EncodeHex("foobar"), "666f6f626172");
  EXPECT_EQ(codecs::DecodeHex("666F6f626172").value(), "foobar");
  // The length is even here, so the message comes from the digit check; "666" below has only valid
  // digits and fails on its length.
  EXPECT_EQ(codecs::DecodeHex("6g").error().message(), "hex: invalid byte: U+0067 'g'");
  EXPECT_EQ(codecs::DecodeHex("666").error().message(), "hex: odd length hex string");

  // Four bytes become five characters.
  EXPECT_EQ(codecs::EncodeAscii85("Man "), "9jqo^");
  // Four zero bytes are shortened to a single "z". The string is built with a length because a
  // literal would end at its first zero byte.
  EXPECT_EQ(codecs::EncodeAscii85(std::string(4, '\0')), "z");
  // A final group of n bytes gives n+1 characters, so two bytes give three.
  EXPECT_EQ(codecs::EncodeAscii85("Ma"), "9jn");
  // White space between groups is ignored, and the short last group decodes to two bytes.
  EXPECT_EQ(codecs::DecodeAscii85("9jqo^ 9jn").value(), "Man Ma");
  EXPECT_EQ(codecs::DecodeAscii85("z").value(), std::string(4, '\0'));
  // The alphabet runs from "!" to "u", so "~" must be refused and not turned into a digit.
  EXPECT_FALSE(codecs::DecodeAscii85("9jqo~").ok());

  // ZeroMQ RFC 32's vector.
  EXPECT_EQ(codecs::EncodeZ85("\x86\x4f\xd2\x6f\xb5\x59\xf7\x5b").value(), "HelloWorld");
  // Two groups of five characters give two groups of four bytes.
  EXPECT_EQ(codecs::DecodeZ85("HelloWorld").value(), "\x86\x4f\xd2\x6f\xb5\x59\xf7\x5b");
  // Z85 knows no short group: binary data must come in multiples of 4 bytes, and the caller has to
  // pad it.
  EXPECT_EQ(codecs::EncodeZ85("abc").error().message(), "z85: wrongly aligned input data");
  EXPECT_EQ(codecs::DecodeZ85("Hello").ok(), true);
  // On the text side the unit is 5 characters, so four are refused before any is decoded.
  EXPECT_EQ(codecs::DecodeZ85("Hell").error().message(), "z85: wrongly aligned input data");
  // A printable byte is shown in quotes after its code point; a control character, as in the next
  // check, is given by code point alone.
  EXPECT_EQ(codecs::DecodeZ85("Hell~").error().message(), "z85: invalid input byte: U+007E '~'");
  EXPECT_EQ(codecs::DecodeZ85("Hell\x01").error().message(), "z85: invalid input byte: U+0001");

  // One input under three polynomials. Three different sums show that the table argument really
  // selects the polynomial and does not fall back to the common one.
  EXPECT_EQ(codecs::CRC32("123456789", codecs::CRCTable::kIEEE), 0xcbf43926u);
  EXPECT_EQ(codecs::CRC32("123456789", codecs::CRCTable::kCastagnoli), 0xe3069283u);
  EXPECT_EQ(codecs::CRC32("123456789", codecs::CRCTable::kKoopman), 0x2d3dd0aeu);
  EXPECT_EQ(codecs::FNV1_32(""), 2166136261u);
  // FNV-1 multiplies before it mixes in the byte, FNV-1a does it the other way round, so a single
  // byte is enough to tell them apart.
  EXPECT_EQ(codecs::FNV1_32("a"), 0x050c5d7eu);  // FNV-1, not FNV-1a (0xe40c292c)
}

// An argument written as a literal is checked while the mapping is parsed, so encode("rot13")
// gives "Parse(...)". The same name read from the message with this.s is not known until the
// mapping runs, and gives "Error(...)". The rows keep both paths apart for encodings and for the
// hash algorithm.
TEST_F(DataBodiesTest, EncodeDecodeHash) {
  // The digests are byte strings, which is why most rows add encode("hex"), while fnv32 and
  // xxhash64 give decimal text. crc32 is four bytes with the highest first, so 0xcbf43926 reads
  // "cbf43926". The polynomial name is case sensitive, and a wrong one is reported at run time
  // even when it is a literal. The hyphen and underscore spellings of an hmac name select the same
  // algorithm.
  RunTable({
      {R"~(root = this.v.encode("hex"))~", R"~({"v":"hello world"})~", "68656c6c6f20776f726c64"},
      {R"~(root = this.v.decode("hex"))~", R"~({"v":"68656c6c6f20776f726c64"})~", "hello world"},
      {R"~(root.e = this.v.encode("base64"))~", R"~({"v":""})~", R"~({"e":""})~"},
      {R"~(root = this.v.decode("base64"))~", R"~({"v":"aGVs\nbG8="})~", "hello"},
      {R"~(root = this.v.decode("base64rawurl"))~", R"~({"v":"aGk="})~", "Error(*"},
      {R"~(root.e = this.v.encode("z85"))~", R"~({"v":"abc"})~",
       R"~(Error(field `this.v`: z85: wrongly aligned input data))~"},
      {R"~(root.e = this.v.decode("hex").encode("z85"))~", R"~({"v":"00000000"})~",
       R"~({"e":"00000"})~"},
      {R"~(root.e = this.v.decode("hex").encode("ascii85"))~", R"~({"v":"00000000"})~",
       R"~({"e":"z"})~"},
      {R"~(root.e = this.v.encode("rot13"))~", R"~({"v":"x"})~",
       "Parse(*unrecognized encoding type: rot13*"},
      {R"~(root.e = this.v.decode(this.s))~", R"~({"v":"x","s":"rot13"})~",
       R"~(Error(unrecognized encoding type: rot13))~"},
      {R"~(root.e = this.v.encode("hex"))~", R"~({"v":5})~",
       R"~(Error(expected string value, got number from field `this.v` (5)))~"},
      // A hash is a byte string: JSON shows it as base64.
      {R"~(root = this.v.hash("sha256") == this.v.encode("hex").decode("hex").hash("sha256"))~",
       R"~({"v":"abc"})~", "true"},
      {R"~(root = this.v.hash("sha256").encode("hex"))~", R"~({"v":"abc"})~",
       "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {R"~(root.h = this.v.hash("md5"))~", R"~({"v":""})~",
       R"~({"h":"1B2M2Y8AsgTpgAmY7PhCfg=="})~"},
      {R"~(root = this.v.hash("crc32").encode("hex"))~", R"~({"v":"123456789"})~", "cbf43926"},
      {R"~(root = this.v.hash(algorithm: "crc32", polynomial: "Castagnoli").encode("hex"))~",
       R"~({"v":"123456789"})~", "e3069283"},
      {R"~(root = this.v.hash(algorithm: "crc32", polynomial: "Koopman").encode("hex"))~",
       R"~({"v":"123456789"})~", "2d3dd0ae"},
      {R"~(root = this.v.hash(algorithm: "crc32", polynomial: "castagnoli"))~", R"~({"v":"x"})~",
       R"~(Error(field `this.v`: unsupported crc32 hash key "castagnoli"))~"},
      {R"~(root = this.v.hash("fnv32"))~", R"~({"v":""})~", "2166136261"},
      {R"~(root = this.v.hash("xxhash64"))~", R"~({"v":""})~", "17241709254077376921"},
      {R"~(root = this.v.hash("hmac_sha256"))~", R"~({"v":"x"})~",
       "Parse(*hash algorithm hmac_sha256 requires a key argument*"},
      {R"~(root = this.v.hash("hmac-sha1", ""))~", R"~({"v":"x"})~",
       "Parse(*hash algorithm hmac-sha1 requires a key argument*"},
      {R"~(root = this.v.hash("sha3"))~", R"~({"v":"x"})~", "Parse(*unrecognized hash type: sha3*"},
      // RFC 4231, test cases 1 and 2.
      {R"~(root = this.v.hash("hmac_sha256", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b".decode("hex")).encode("hex"))~",
       R"~({"v":"Hi There"})~", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {R"~(root = this.v.hash("hmac-sha256", "Jefe").encode("hex"))~",
       R"~({"v":"what do ya want for nothing?"})~",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {R"~(root = this.v.hash("hmac_sha512", "Jefe").encode("hex"))~",
       R"~({"v":"what do ya want for nothing?"})~",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f"
       "8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
      {R"~(root = this.v.hash("hmac_sha256", "k") == this.v.hash("hmac-sha256", "k"))~",
       R"~({"v":"abc"})~", "true"},
  });
}

// Published vectors fix the exact bytes of each mode, which a round trip alone would not: an
// encryption and a decryption sharing one mistake would still undo each other.
TEST_F(DataBodiesTest, AESVectors) {
  // NIST SP 800-38A (F.2.1, F.4.1, F.5.1) and the GCM test cases 2 and 3 of its reference paper.
  const std::string key = R"~("2b7e151628aed2a6abf7158809cf4f3c".decode("hex"))~";
  // Holds mapping source and not bytes: the mapping itself decodes the hex, so the method receives
  // a 16-byte value with unprintable content.
  const std::string iv = R"~("000102030405060708090a0b0c0d0e0f".decode("hex"))~";
  // The counter-mode vector starts from a counter block of its own; with the other IV the expected
  // cipher text would not come out.
  const std::string ctr_iv = R"~("f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff".decode("hex"))~";
  const char* pt = R"~({"v":"6bc1bee22e409f96e93d7e117393172a"})~";
  // Writes the mapping that takes hex from the message, encrypts the bytes and shows the result as
  // hex. k and i are inserted as source expressions, so they must already be quoted or be calls
  // like the ones above.
  auto enc = [&](const std::string& scheme, const std::string& k, const std::string& i) {
    return "root = this.v.decode(\"hex\").encrypt_aes(\"" + scheme + "\", " + k + ", " + i +
           ").encode(\"hex\")";
  };
  // Has the same hex-to-hex shape as enc, so the text that enc's mapping yields can be used as the
  // input of this one.
  auto dec = [&](const std::string& scheme, const std::string& k, const std::string& i) {
    return "root = this.v.decode(\"hex\").decrypt_aes(\"" + scheme + "\", " + k + ", " + i +
           ").encode(\"hex\")";
  };
  // The input is exactly one 16-byte block and the output has the same size, so CBC adds no
  // padding block here.
  EXPECT_EQ(Run(enc("cbc", key, iv), pt), "7649abac8119b246cee98e9b12e9197d");
  EXPECT_EQ(Run(dec("cbc", key, iv), R"~({"v":"7649abac8119b246cee98e9b12e9197d"})~"),
            "6bc1bee22e409f96e93d7e117393172a");
  // In OFB the cipher produces a key stream that is combined with the text, so encryption and
  // decryption apply the same operation.
  EXPECT_EQ(Run(enc("ofb", key, iv), pt), "3b3fd92eb72dad20333449f8e83cfb4a");
  EXPECT_EQ(Run(dec("ofb", key, iv), R"~({"v":"3b3fd92eb72dad20333449f8e83cfb4a"})~"),
            "6bc1bee22e409f96e93d7e117393172a");
  // Counter mode also works as a key stream, here started from ctr_iv.
  EXPECT_EQ(Run(enc("ctr", key, ctr_iv), pt), "874d6191b620e3261bef6864990db6ce");
  EXPECT_EQ(Run(dec("ctr", key, ctr_iv), R"~({"v":"874d6191b620e3261bef6864990db6ce"})~"),
            "6bc1bee22e409f96e93d7e117393172a");

  const std::string zero_key = R"~("00000000000000000000000000000000".decode("hex"))~";
  const std::string zero_nonce = R"~("000000000000000000000000".decode("hex"))~";
  // GCM appends a 16-byte tag to the cipher text: 16 bytes go in and 32 come out, seen as 64 hex
  // digits.
  EXPECT_EQ(Run(enc("gcm", zero_key, zero_nonce), R"~({"v":"00000000000000000000000000000000"})~"),
            "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf");
  const std::string k3 = R"~("feffe9928665731c6d6a8f9467308308".decode("hex"))~";
  const std::string n3 = R"~("cafebabefacedbaddecaf888".decode("hex"))~";
  const std::string p3 =
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e24"
      "49a6b525b16aedf5aa0de657ba637b391aafd255";
  const std::string c3 =
      "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5a"
      "ac84aa051ba30b396a0aac973d58e091473f5985"
      "4d5c2af327cd64a62cf35abd2ba6fab4";
  // p3 has 64 bytes and c3 has 80; the last literal of c3 is the tag, which decryption expects at
  // the end of its input.
  EXPECT_EQ(Run(enc("gcm", k3, n3), "{\"v\":\"" + p3 + "\"}"), c3);
  EXPECT_EQ(Run(dec("gcm", k3, n3), "{\"v\":\"" + c3 + "\"}"), p3);
  // One flipped bit of the cipher text, and a text shorter than the tag.
  std::string tampered = c3;
  // c3 begins with "4", binary 0100, and "5" is 0101, so exactly one bit changes. Had the text
  // begun with another digit, the alternative "4" would still differ from it.
  tampered[0] = tampered[0] == '4' ? '5' : '4';
  // No plain text may come out when the tag does not match. The error names "method decode"
  // because the target of decrypt_aes is the result of decode and not the field itself.
  EXPECT_EQ(Run(dec("gcm", k3, n3), "{\"v\":\"" + tampered + "\"}"),
            "Error(method decode: gcm decrypting failed: cipher: message authentication failed)")
      << "the message begins with the fixed text and continues with the cause";
  // "00" is a single byte and cannot contain the 16-byte tag. It has to end in an error, without
  // reading in front of the buffer; the wording of the cause is left open.
  EXPECT_TRUE(
      Glob("Error(*: gcm decrypting failed: *)", Run(dec("gcm", k3, n3), R"~({"v":"00"})~")));
}

// Checks which part of an AES call is refused and when: keys, IVs and schemes given as literals
// while the mapping is parsed, the length of the data and values read from the message when it
// runs.
TEST_F(DataBodiesTest, AESConstructionAndBlockErrors) {
  // The quotes belong to the value because it is spliced into mapping source. The text inside is
  // 16 bytes long, so it can serve as AES-128 key and as IV.
  const char* k16 = "\"0123456789abcdef\"";
  // CBC does not pad, so 15 bytes are refused in both directions and 16 pass. The other modes take
  // any length, and GCM adds its tag: 5 + 16 = 21 for "hello". The key size is looked at before
  // the scheme, so "xts" with the key "short" reports the key, and only a valid key brings up the
  // unknown scheme. CTR needs an IV of 16 bytes, GCM a nonce of 12.
  RunTable({
      {R"~(root = this.v.encrypt_aes("cbc", "0123456789abcdef", "0123456789abcdef"))~",
       R"~({"v":"fifteen bytes!!"})~",
       R"~(Error(field `this.v`: plaintext is not a multiple of the block size))~"},
      {R"~(root = this.v.encrypt_aes("cbc", "0123456789abcdef", "0123456789abcdef").length())~",
       R"~({"v":"sixteen bytes!!!"})~", "16"},
      {R"~(root = this.v.decrypt_aes("cbc", "0123456789abcdef", "0123456789abcdef"))~",
       R"~({"v":"fifteen bytes!!"})~",
       R"~(Error(field `this.v`: ciphertext is not a multiple of the block size))~"},
      {R"~(root = this.v.encrypt_aes("ctr", "0123456789abcdef", "0123456789ab"))~",
       R"~({"v":"x"})~", "Parse(*the key must match the initialisation vector size*"},
      {R"~(root = this.v.encrypt_aes("gcm", "0123456789abcdef", "0123456789abcdef"))~",
       R"~({"v":"x"})~", "Parse(*the gcm nonce must be 12 bytes, got 16*"},
      {R"~(root = this.v.encrypt_aes("gcm", "0123456789abcdef", this.iv))~",
       R"~({"v":"x","iv":"short"})~", R"~(Error(the gcm nonce must be 12 bytes, got 5))~"},
      {R"~(root = this.v.encrypt_aes("xts", "short", "0123456789abcdef"))~", R"~({"v":"x"})~",
       "Parse(*crypto/aes: invalid key size 5*"},
      {R"~(root = this.v.encrypt_aes("xts", "0123456789abcdef", "0123456789abcdef"))~",
       R"~({"v":"x"})~", "Parse(*unrecognized encryption type: xts*"},
      {R"~(root = this.v.decrypt_aes("xts", "0123456789abcdef", "0123456789abcdef"))~",
       R"~({"v":"x"})~", "Parse(*unrecognized decryption type: xts*"},
      {R"~(root.len = this.v.encrypt_aes("gcm", "0123456789abcdef", "0123456789ab").length())~",
       R"~({"v":"hello"})~", R"~({"len":21})~"},
      {R"~(root = this.v.encrypt_aes("gcm", "0123456789abcdef", "0123456789ab").decrypt_aes("gcm", "0123456789abcdef", "0123456789ab"))~",
       R"~({"v":"hello"})~", "hello"},
  });
  // Decryption writes a new buffer: the byte-string target is unchanged afterwards.
  const std::string got =
      Run(std::string("let b = this.v.encode(\"hex\").decode(\"hex\")\nroot.d = "
                      "$b.decrypt_aes(\"cbc\", ") +
              k16 + ", " + k16 + ")\nroot.b = $b",
          R"~({"v":"sixteen bytes!!!"})~");
  // The decrypted bytes in d are of no interest, so only b is looked for in the output. $b is a
  // byte string and is shown as base64; if decryption worked in place, it would hold the changed
  // bytes.
  EXPECT_NE(
      got.find("\"b\":\"" + codecs::EncodeBase64("sixteen bytes!!!", codecs::Base64::kStd) + "\""),
      std::string::npos)
      << got;
}

// A literal IV is reused for each message, which weakens these modes, so encryption logs a
// warning. The warning must not be repeated for each message, or it would flood the log.
TEST_F(DataBodiesTest, EncryptionWarnsOncePerFixedIV) {
  // The writer is shared between the logger and this test, which lets the test count lines while
  // the logger is still in use.
  auto lines = std::make_shared<vt::instrumentation::testing::CaptureWriter>();
  // This replaces the default logger of the process, so it has to be in place before the first
  // mapping is run and be put back at the end.
  vt::logging::ConfigureDefaultLoggerWithHandler(vt::logging::NewJSONHandler(lines));
  const std::string warning = "fixed initialisation vector";
  // Key and IV are written as literals, the case that can be recognised as fixed. The key differs
  // from the one in the preceding test, so this key and IV pair does not occur there.
  auto mapping = [](const char* scheme, const char* iv) {
    return std::string("root = this.v.encrypt_aes(\"") + scheme + "\", \"fedcba9876543210\", \"" +
           iv + "\").length()";
  };
  // Counter mode keeps the length, so 3 bytes stay 3; the length shows that the encryption itself
  // went through.
  EXPECT_EQ(Run(mapping("ctr", "0011223344556677"), R"~({"v":"abc"})~"), "3");
  EXPECT_EQ(Run(mapping("ctr", "0011223344556677"), R"~({"v":"abcd"})~"), "4");
  // The same mapping text has been run twice on different messages, yet one line was logged.
  EXPECT_EQ(lines->Matching(warning).size(), 1u) << "one call site's key and IV warn once";
  // The scheme and the IV are new, so this call is due a warning of its own. The length is 3 bytes
  // plus the 16-byte tag.
  EXPECT_EQ(Run(mapping("gcm", "001122334455"), R"~({"v":"abc"})~"), "19");
  EXPECT_EQ(lines->Matching(warning).size(), 2u);
  // Decryption does not warn.
  Run("root = this.v.decrypt_aes(\"ofb\", \"fedcba9876543210\", \"8899aabbccddeeff\")",
      R"~({"v":"abc"})~");
  // The decryption used an IV not seen before in this test, so the unchanged count cannot be the
  // result of a warning already given.
  EXPECT_EQ(lines->Matching(warning).size(), 2u);
  // Later tests must not write to the captured lines. The checks above are EXPECT macros, which do
  // not return early, so this line is reached even when one of them fails.
  vt::logging::ConfigureDefaultLogger();
}

// --- parsing and formatting ---

TEST_F(DataBodiesTest, ParseCSV) {
  // By default the first record names the columns and each later one becomes an object, so a
  // header alone gives []; with false as the first argument the records stay arrays. Of two
  // columns with the same name the later value wins. The delimiter is one character and not one
  // byte, so the two-byte "é" is accepted and "ab" is not. Blank lines are skipped, spaces around
  // a field are kept, and a line break of \r\n inside quotes becomes \n. Lines and columns in
  // errors count from 1.
  RunTable({
      {"root = this.v.parse_csv()", R"~({"v":"foo,bar\nfoo 1,bar 1\nfoo 2,bar 2"})~",
       R"~([{"bar":"bar 1","foo":"foo 1"},{"bar":"bar 2","foo":"foo 2"}])~"},
      {"root = this.v.parse_csv(false)", R"~({"v":"foo,bar\nfoo 1,bar 1\nfoo 2,bar 2"})~",
       R"~([["foo","bar"],["foo 1","bar 1"],["foo 2","bar 2"]])~"},
      {R"~(root = this.v.parse_csv(delimiter: "."))~", R"~({"v":"a.b\n1.2"})~",
       R"~([{"a":"1","b":"2"}])~"},
      {R"~(root = this.v.parse_csv(delimiter: "ab"))~", R"~({"v":"a"})~",
       R"~(Error(field `this.v`: delimiter value must be exactly one character))~"},
      {R"~(root = this.v.parse_csv(delimiter: "é"))~", R"~({"v":"aéb\n1é2"})~",
       R"~([{"a":"1","b":"2"}])~"},
      {R"~(root = this.v.parse_csv(delimiter: "\""))~", R"~({"v":"a"})~",
       R"~(Error(field `this.v`: csv: invalid field or comment delimiter))~"},
      {"root = this.v.parse_csv()", R"~({"v":"a,b"})~", "[]"},
      {"root = this.v.parse_csv()", R"~({"v":""})~",
       R"~(Error(field `this.v`: zero records were parsed))~"},
      {"root = this.v.parse_csv()", R"~({"v":"\n\n"})~",
       R"~(Error(field `this.v`: zero records were parsed))~"},
      {"root = this.v.parse_csv()", R"~({"v":"a,b\n1\n"})~",
       R"~(Error(field `this.v`: record on line 2: wrong number of fields))~"},
      {"root = this.v.parse_csv()", R"~({"v":"a,b\nx\"y,2"})~",
       R"~(Error(field `this.v`: parse error on line 2, column 2: bare " in non-quoted field))~"},
      {"root = this.v.parse_csv(lazy_quotes: true)", R"~({"v":"a,b\nx\"y,2"})~",
       R"~([{"a":"x\"y","b":"2"}])~"},
      {"root = this.v.parse_csv(false)", R"~({"v":"\"a,\"\"b\"\"\r\nc\",d\r\n\r\n e ,f"})~",
       R"~([["a,\"b\"\nc","d"],[" e ","f"]])~"},
      {"root = this.v.parse_csv()", R"~({"v":"k,k\n1,2"})~", R"~([{"k":"2"}])~"},
      {"root = this.v.parse_csv(false)", R"~({"v":"\"a\"x,b"})~",
       "Error(field `this.v`: parse error on line 1, column 4: extraneous or missing \" in "
       "quoted field)"},
  });
}

// parse_json reads the first value and ignores what follows it, so a number ends where its grammar
// ends: "01" gives 0, because a leading zero stands alone, and "2E-1.5" stops after 2E-1 and gives
// 0.2. A value that has begun but is incomplete, such as "1.", "1e+" or "tru", is an error and not
// a shorter value. With use_number the digits are kept as written; without it a 40-digit integer
// is rounded to a float.
TEST_F(DataBodiesTest, ParseAndFormatJSONAndYAML) {
  RunTable({
      {"root = this.v.parse_json()", R"~({"v":"{\"a\":1} trailing {garbage"})~", R"~({"a":1})~"},
      {"root = this.v.parse_json()", R"~({"v":"  [1,[2]]x"})~", "[1,[2]]"},
      {"root = this.v.parse_json()", R"~({"v":"\"a]\\\"}\" more"})~", R"~(a]"})~"},
      // A number or literal ends where its grammar does, whatever follows it.
      {"root = this.v.parse_json()", R"~({"v":"01"})~", "0"},
      {"root = this.v.parse_json()", R"~({"v":"-012"})~", "-0"},
      {"root = this.v.parse_json()", R"~({"v":"1.5e3x"})~", "1500"},
      {"root = this.v.parse_json()", R"~({"v":"2E-1.5"})~", "0.2"},
      {"root = this.v.parse_json()", R"~({"v":" \n7-3"})~", "7"},
      {"root = this.v.parse_json()", R"~({"v":"truex"})~", "true"},
      {"root = this.v.parse_json()", R"~({"v":"false0"})~", "false"},
      {"root = this.v.parse_json()", R"~({"v":"null{}"})~", "null"},
      {"root = this.v.parse_json()", R"~({"v":"1 2"})~", "1"},
      {"root = this.v.parse_json()", R"~({"v":"1."})~",
       "Error(field `this.v`: failed to parse value as JSON: *)"},
      {"root = this.v.parse_json()", R"~({"v":"1.x"})~",
       "Error(field `this.v`: failed to parse value as JSON: *)"},
      {"root = this.v.parse_json()", R"~({"v":"1e+"})~",
       "Error(field `this.v`: failed to parse value as JSON: *)"},
      {"root = this.v.parse_json()", R"~({"v":"-x"})~",
       "Error(field `this.v`: failed to parse value as JSON: *)"},
      {"root = this.v.parse_json()", R"~({"v":"tru"})~",
       "Error(field `this.v`: failed to parse value as JSON: *)"},
      {"root = this.v.parse_json()", R"~({"v":"nulx"})~",
       "Error(field `this.v`: failed to parse value as JSON: *)"},
      {"root = this.v.parse_json()", R"~({"v":""})~",
       "Error(field `this.v`: failed to parse value as JSON: *)"},
      {"root = this.v.parse_json()", R"~({"v":"{\"a\":"})~",
       "Error(field `this.v`: failed to parse value as JSON: *)"},
      {"root = this.v.parse_json(use_number: true)",
       R"~({"v":"1234567890123456789012345678901234567890"})~",
       "1234567890123456789012345678901234567890"},
      {"root = this.v.parse_json()", R"~({"v":"1234567890123456789012345678901234567890"})~",
       "1.2345678901234568e+39"},
      {"root = this.v.parse_yaml()", R"~({"v":"a: 1\n---\nb: 2"})~", R"~({"a":1})~"},
      {"root = this.v.parse_yaml()", R"~({"v":""})~", "null"},
      {"root = this.v.parse_yaml()",
       R"~({"v":"i: -12\nh: 0x1f\no: 0o17\nf: 1.5e3\nt: True\nn: ~\nq: \"12\"\ns: 12a\nu: 18446744073709551615\nl: [a, 2]"})~",
       R"~({"f":1500,"h":31,"i":-12,"l":["a",2],"n":null,"o":15,"q":"12","s":"12a","t":true,"u":18446744073709551615})~"},
      {"root = this.v.parse_yaml()", R"~({"v":"a: &x [1, 2]\nb: *x"})~",
       R"~({"a":[1,2],"b":[1,2]})~"},
      {"root = this.v.parse_yaml()", R"~({"v":"a: [1"})~",
       "Error(field `this.v`: failed to parse value as YAML: *)"},
      // Only the first document is read: a broken second one does not matter.
      {"root = this.v.parse_yaml()", R"~({"v":"a: 1\n---\nb: [1"})~", R"~({"a":1})~"},
      // The core schema of YAML 1.2: yes, on and 0755-like forms of YAML 1.1 are not special;
      // merge keys are applied and a mapping's own key wins.
      {"root = this.v.parse_yaml()",
       R"~({"v":"y: yes\no: on\nd: 0755\nb: &b {x: 1, z: 2}\nm: {<<: *b, z: 3}"})~",
       R"~({"b":{"x":1,"z":2},"d":755,"m":{"x":1,"z":3},"o":"on","y":"yes"})~"},
      {"root = this.v.format_json()", R"~({"v":{"a":[1,{"b":"&"}],"e":{}}})~",
       "{\n    \"a\": [\n        1,\n        {\n            \"b\": \"\\u0026\"\n        }\n    ],\n"
       "    \"e\": {}\n}"},
      {R"~(root = this.v.format_json("  "))~", R"~({"v":{"a":1}})~", "{\n  \"a\": 1\n}"},
      {R"~(root = this.v.format_json(""))~", R"~({"v":{"a":1}})~", R"~({"a":1})~"},
      {"root = this.v.format_json(no_indent: true, escape_html: false)", R"~({"v":{"a":"<&>"}})~",
       R"~({"a":"<&>"})~"},
      {R"~(root = this.v.encode("hex").decode("hex").format_json())~", R"~({"v":"hi"})~",
       R"~("aGk=")~"},
      {"root = this.v.format_json()", R"~({"v":"hi"})~", R"~("hi")~"},
      {"root = this.v.format_yaml()", R"~({"v":{"foo":"bar"}})~", "foo: bar\n"},
      {"root = this.v.format_yaml()", R"~({"v":{"b":{"c":[1,"2",true]},"a":"true"}})~",
       "a: \"true\"\nb:\n    c:\n        - 1\n        - \"2\"\n        - true\n"},
      // Text is quoted exactly where plain it would read as something else or not at all.
      {"root = this.v.format_yaml()",
       R"~({"v":{"e":"","k":"-a","n":"0x1f","y":"yes","c":"a: b","h":"#x","s":" a","t":"a b"}})~",
       "c: \"a: b\"\ne: \"\"\nh: \"#x\"\nk: -a\nn: \"0x1f\"\ns: \" a\"\nt: a b\ny: yes\n"},
  });
}

// Aliases let a short text stand for a huge tree, so the limit has to apply to the expanded nodes
// and not to the length of the input.
TEST_F(DataBodiesTest, YAMLAliasesAreBounded) {
  // A billion-laughs document: nine levels of ten aliases each.
  std::string doc = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\\n";
  // Names the anchor of the line written last; each new line refers only to that one.
  char prev = 'a';
  // The first line holds 9 scalars and each of the eight lines from b to i repeats its predecessor
  // ten times. Fully expanded, i alone would hold 9 * 10^8 scalars.
  for (char c = 'b'; c <= 'i'; ++c) {
    doc += std::string(1, c) + ": &" + c + " [";
    // The separator is left out before the first alias, which gives [*a,*a,...] with ten entries.
    for (int i = 0; i < 10; ++i) doc += std::string(i ? "," : "") + "*" + prev;
    // This appends a backslash and an n, not a line break. The document is placed inside a JSON
    // string, where a raw line break is not allowed, and the message decoder turns the pair into
    // one.
    doc += "]\\n";
    prev = c;
  }
  // The limit is reported as an ordinary failure of this one call, with the usual parse_yaml text
  // in front.
  const std::string got = Run("root = this.v.parse_yaml()", "{\"v\":\"" + doc + "\"}");
  EXPECT_EQ(got,
            "Error(field `this.v`: failed to parse value as YAML: yaml: expanding the document's "
            "aliases gives more than 1000000 nodes)");
  // Deep nesting is an error, not a stack overflow.
  const std::string deep = "{\"v\":\"" + std::string(5000, '[') + "\"}";
  // The brackets are inside a JSON string, so the message itself is flat and the depth is met only
  // by the parser under test. Just the start of the result is checked, as either the depth or the
  // missing closing brackets may be what is reported.
  EXPECT_EQ(Run("root = this.v.parse_yaml()", deep).rfind("Error(", 0), 0u);
  // The JSON parser gets the same text, as it has a nesting depth of its own to cope with.
  EXPECT_EQ(Run("root = this.v.parse_json()", deep).rfind("Error(", 0), 0u);
}

// Components are given decoded, with the raw form beside them only where decoding loses something.
// "/a%20b/c" can be rebuilt from "/a b/c", so raw_path is empty; "/a%2Fb" decodes to "/a/b", which
// would be encoded differently, so raw_path keeps the original. The scheme is put in lower case.
TEST_F(DataBodiesTest, ParseURL) {
  // The user key is missing when the URL has no user part, so reading it gives null. "foo:@" has a
  // password that is empty, and the key is still there. A scheme starts with a letter, which is
  // why "1a:b" is taken for a path and its colon is refused. Control characters are escaped in the
  // message. The row that wants "*" accepts any outcome and checks only that the call returns.
  RunTable({
      {"root = this.v.parse_url()",
       R"~({"v":"https://u:p@example.com:8080/a%20b/c?x=1&y#frag%21"})~",
       R"~({"fragment":"frag!","host":"example.com:8080","opaque":"","path":"/a b/c","raw_fragment":"frag%21","raw_path":"","raw_query":"x=1&y","scheme":"https","user":{"name":"u","password":"p"}})~"},
      {"root = this.v.parse_url()", R"~({"v":"HTTP://example.com/a%2Fb"})~",
       R"~({"fragment":"","host":"example.com","opaque":"","path":"/a/b","raw_fragment":"","raw_path":"/a%2Fb","raw_query":"","scheme":"http"})~"},
      {"root = this.v.parse_url()", R"~({"v":"mailto:x"})~",
       R"~({"fragment":"","host":"","opaque":"x","path":"","raw_fragment":"","raw_path":"","raw_query":"","scheme":"mailto"})~"},
      {"root = this.v.parse_url().user", R"~({"v":"amqp://foo:@h/"})~",
       R"~({"name":"foo","password":""})~"},
      {"root = this.v.parse_url().user.name", R"~({"v":"amqp://foo@h/"})~", R"~(foo)~"},
      {"root = this.v.parse_url().user", R"~({"v":"redis://localhost:6379"})~", "null"},
      {"root = this.v.parse_url()", R"~({"v":"invalid %&"})~",
       R"~(Error(field `this.v`: parse "invalid %&": invalid URL escape "%&"))~"},
      {"root = this.v.parse_url()", R"~({"v":"http://h:8x/"})~",
       R"~(Error(field `this.v`: parse "http://h:8x/": invalid port ":8x" after host))~"},
      {"root = this.v.parse_url()", R"~({"v":":foo"})~",
       R"~(Error(field `this.v`: parse ":foo": missing protocol scheme))~"},
      {"root = this.v.parse_url()", R"~({"v":"a:b/c:d"})~", "*"},
      {"root = this.v.parse_url()", R"~({"v":"1a:b"})~",
       R"~(Error(field `this.v`: parse "1a:b": first path segment in URL cannot contain colon))~"},
      {"root = this.v.parse_url()", R"~({"v":"http://a b/"})~",
       R"~(Error(field `this.v`: parse "http://a b/": invalid character " " in host name))~"},
      {"root = this.v.parse_url()", R"~({"v":"http://h/\u0001"})~",
       R"~(Error(field `this.v`: parse "http://h/\x01": net/url: invalid control character in URL))~"},
  });
}

// --- regular expressions ---

TEST_F(DataBodiesTest, RegularExpressions) {
  // Groups without a name are keyed by their number, and of two groups with one name the later
  // wins. In a replacement, $1x means a group called "1x", which does not exist and gives nothing,
  // while ${1}x is group 1 followed by x; $$ is a dollar sign, and a dollar sign before a space
  // stays as it is. An empty match directly after a non-empty one is dropped: "a*" on "baaac"
  // matches at 0, takes "aaa" from 1 to 4, skips the empty match at 4 and matches at the end, so
  // replacing gives "-b-c-".
  RunTable({
      {R"~(root = this.v.re_find_all("a."))~", R"~({"v":"paranormal"})~", R"~(["ar","an","al"])~"},
      {R"~(root = this.v.re_find_all_submatch("a(x*)b"))~", R"~({"v":"-axxb-ab-"})~",
       R"~([["axxb","xx"],["ab",""]])~"},
      {R"~(root = this.v.re_find_object("a(?P<foo>x*)b"))~", R"~({"v":"-axxb-ab-"})~",
       R"~({"0":"axxb","foo":"xx"})~"},
      {R"~(root = this.v.re_find_object("a(?P<foo>x*)b"))~", R"~({"v":"none"})~", "{}"},
      {R"~(root = this.v.encode("hex").decode("hex").re_find_object("a(?P<foo>x*)b"))~",
       R"~({"v":"-axxb-"})~", R"~({"0":"YXh4Yg==","foo":"eHg="})~"},
      {R"~(root = this.v.re_find_object("(?P<k>a)(?P<k>b)(c)"))~", R"~({"v":"abc"})~",
       R"~({"0":"abc","3":"c","k":"b"})~"},
      {R"~(root = this.v.re_find_all_object("(?m)^(?P<key>\\w+): (?P<value>\\w+)$"))~",
       R"~({"v":"a: 1\nb: 2\nc: 3"})~",
       R"~([{"0":"a: 1","key":"a","value":"1"},{"0":"b: 2","key":"b","value":"2"},{"0":"c: 3","key":"c","value":"3"}])~"},
      {R"~(root = [this.a.re_match("[0-9]"), this.b.re_match("[0-9]")])~",
       R"~({"a":"x1y","b":"xy"})~", "[true,false]"},
      // Four empty matches in three characters; none right after a non-empty match.
      {R"~(root = this.v.re_find_all("x*"))~", R"~({"v":"abc"})~", R"~(["","","",""])~"},
      {R"~(root = this.v.re_find_all("a*"))~", R"~({"v":"baaac"})~", R"~(["","aaa",""])~"},
      {R"~(root = this.v.re_find_all("."))~", R"~({"v":"é."})~", R"~(["é","."])~"},
      {R"~(root = this.v.re_replace_all("ADD ([0-9]+)", "+($1)"))~", R"~({"v":"foo ADD 70"})~",
       R"~(foo +(70))~"},
      {R"~(root = this.v.re_replace_all("(?P<n>[0-9]+)", "[$1x|${1}x|$n|$$|$ |$9]"))~",
       R"~({"v":"a7"})~", R"~(a[|7x|7|$|$ |])~"},
      {R"~(root.r = this.v.encode("hex").decode("hex").re_replace("b", "c"))~", R"~({"v":"abc"})~",
       R"~({"r":"acc"})~"},
      {R"~(root = this.v.re_replace_all("x*", "-"))~", R"~({"v":"abc"})~", R"~(-a-b-c-)~"},
      {R"~(root = this.v.re_replace_all("a*", "-"))~", R"~({"v":"baaac"})~", R"~(-b-c-)~"},
      // Successive searches: each starts where the previous match ended, an empty match moves on
      // by a whole character (a byte where the text is no UTF-8), the preferred alternative wins
      // at each start, and anchors and boundaries see the text around a later start.
      {R"~(root = this.v.re_replace_all("", "|"))~", R"~({"v":"é😀x"})~", "|é|😀|x|"},
      {R"~(root = "ff61".decode("hex").re_replace_all("", "-").encode("hex"))~", "{}",
       "2dff2d612d"},
      {R"~(root = this.v.re_replace_all("\\C", "x"))~", R"~({"v":"é"})~", "xx"},
      {R"~(root = this.v.re_find_all("é*"))~", R"~({"v":"xéé"})~", R"~(["","éé"])~"},
      {R"~(root = this.v.re_replace_all("b*", "-"))~", R"~({"v":"abc"})~", "-a-c-"},
      {R"~(root = this.v.re_find_all("a+b|a"))~", R"~({"v":"aaac aab a"})~",
       R"~(["a","a","a","aab","a"])~"},
      {R"~(root = [this.v.re_find_all("ab|a|b"), this.w.re_find_all("a|ab")])~",
       R"~({"v":"aab","w":"abab"})~", R"~([["a","ab"],["a","a"]])~"},
      {R"~(root = this.v.re_replace_all("a|ab", "[$0]"))~", R"~({"v":"abab"})~", "[a]b[a]b"},
      {R"~(root = [this.v.re_find_all("^a"), this.v.re_find_all("a$")])~", R"~({"v":"aa\na"})~",
       R"~([["a"],["a"]])~"},
      {R"~(root = [this.v.re_find_all("(?m)^a"), this.v.re_find_all("(?m)a$")])~",
       R"~({"v":"a\nab\nba"})~", R"~([["a","a"],["a","a"]])~"},
      {R"~(root = [this.v.re_find_all("\\bx"), this.v.re_replace_all("\\b", "|")])~",
       R"~({"v":"xx x"})~", R"~([["x","x"],"|xx| |x|"])~"},
      {R"~(root = [this.v.re_replace_all("^", ">"), this.v.re_replace_all("$", "<")])~",
       R"~({"v":"xx x"})~", R"~([">xx x","xx x<"])~"},
      {R"~(root = this.v.re_find_all_submatch("(a)|(b)"))~", R"~({"v":"ab"})~",
       R"~([["a","a",""],["b","","b"]])~"},
      {R"~(root = this.v.re_find_all_object("(?P<d>[0-9])|(?P<w>[a-z])"))~", R"~({"v":"1a"})~",
       R"~([{"0":"1","d":"1","w":""},{"0":"a","d":"","w":"a"}])~"},
      {R"~(root = this.v.re_match("(unclosed"))~", R"~({"v":"x"})~",
       "Parse(*error parsing regexp: missing closing ): `(unclosed`*"},
      {R"~(root = this.v.re_match(this.p))~", R"~({"v":"x","p":"(unclosed"})~",
       R"~(Error(error parsing regexp: missing closing ): `(unclosed`))~"},
      {R"~(root = this.v.re_match(this.p))~", R"~({"v":"x1","p":"[0-9]"})~", "true"},
      {R"~(root = this.v.re_match("a"))~", R"~({"v":1})~",
       R"~(Error(expected string value, got number from field `this.v` (1)))~"},
  });
}

// --- inspection ---

TEST_F(DataBodiesTest, Inspection) {
  // all gives false for an empty array, unlike the usual logical reading. any stops at the first
  // hit, so the "x" after 2 is not compared. contains looks at the values of an object and not its
  // keys, and searches a string for the text of a number. exists is true for a null value, and ~1
  // stands for a dot within a key. Negative indexes count from the end, and a failure shows the
  // adjusted one: -3 on two elements is reported as -1. length counts bytes, so "héllo" has 6.
  RunTable({
      {"root = [this.v.all(x -> x > 0), this.v.any(x -> x > 0)]", R"~({"v":[]})~", "[false,false]"},
      {"root = this.v.all(x -> x)", R"~({"v":[1,2]})~",
       R"~(Error(field `this.v`: element 0: expected bool value, got number (1)))~"},
      {"root = this.v.any(x -> x > 1)", R"~({"v":[1,2,"x"]})~", "true"},
      {"root = this.v.contains(20)", R"~({"v":[10.3,20.0,"huh",3]})~", "true"},
      {"root = this.v.contains(5)", R"~({"v":["5"]})~", "false"},
      {R"~(root = [this.v.contains("a"), this.v.contains("x")])~", R"~({"v":{"a":"x"}})~",
       "[false,true]"},
      {R"~(root = [this.v.contains("foo"), this.v.contains(""), this.w.contains(20)])~",
       R"~({"v":"this foo that","w":"abc20"})~", "[true,true,true]"},
      {"root = [this.v.contains(null), this.w.contains(null)]", R"~({"v":"is null","w":[1,null]})~",
       "[true,true]"},
      // Integers compare exactly: 2^53 and 2^53 + 1 differ.
      {"root = [this.v.contains(9007199254740993), this.v.find(9007199254740993)]",
       R"~({"v":[9007199254740992]})~", "[false,-1]"},
      {R"~(root = [this.a.exists("a.b"), this.b.exists("a.1"), this.c.exists("a.*"), this.d.exists("a~1b"), this.e.exists("a")])~",
       R"~({"a":{"a":{"b":null}},"b":{"a":[1]},"c":{"a":[]},"d":{"a.b":1},"e":"text"})~",
       "[true,false,false,true,false]"},
      {R"~(root = [this.v.exists("a.*.b"), this.v.exists("a.0.b"), this.v.exists("a.-1")])~",
       R"~({"v":{"a":[{"c":1},{"b":2}]}})~", "[true,false,false]"},
      {R"~(root = [this.v.find("bar"), this.v.find_all("bar"), this.v.find("x"), this.v.find_all("x")])~",
       R"~({"v":["foo","bar","baz","bar"]})~", "[1,[1,3],-1,[]]"},
      {"root = this.v.find_by(x -> 5)", R"~({"v":[1]})~",
       R"~(Error(field `this.v`: query returned a non-boolean value for index 0: expected bool value, got number (5)))~"},
      {R"~(root = [this.v.index(-1), this.w.encode("hex").decode("hex").index(-1)])~",
       R"~({"v":["redere","ruveriz"],"w":"foobar bazson"})~", R"~(["ruveriz",110])~"},
      {"root = this.v.index(2)", R"~({"v":[1,2]})~",
       R"~(Error(field `this.v`: index '2' was out of bounds for array size: 2))~"},
      {"root = this.v.index(-3)", R"~({"v":[1,2]})~",
       R"~(Error(field `this.v`: index '-1' was out of bounds for array size: 2))~"},
      {"root = [this.v.keys(), this.w.keys()]", R"~({"v":{"b":1,"a":2},"w":{}})~",
       R"~([["a","b"],[]])~"},
      {"root = this.v.key_values().sort_by(p -> p.key)", R"~({"v":{"b":1,"a":2}})~",
       R"~([{"key":"a","value":2},{"key":"b","value":1}])~"},
      {"root = this.v.length()", R"~({"v":"héllo"})~", "6"},
      {"root = this.v.length()", R"~({"v":5})~",
       R"~(Error(expected string, array or object value, got number from field `this.v` (5)))~"},
      {"root = this.v.not_empty()", R"~({"v":""})~",
       R"~(Error(field `this.v`: string value is empty))~"},
      {"root = this.v.not_empty()", R"~({"v":[]})~",
       R"~(Error(field `this.v`: array value is empty))~"},
      {"root = this.v.not_empty()", R"~({"v":{}})~",
       R"~(Error(field `this.v`: object value is empty))~"},
      {"root = [this.a.sum(), this.b.sum(), this.c.sum()]", R"~({"a":[3,8,4],"b":7,"c":[]})~",
       "[15,7,0]"},
      {"root = this.v.sum()", R"~({"v":["a",1,true]})~",
       R"~(Error(index 2: expected number value, got bool (true)))~"},
      {"root = this.v.sum()", R"~({"v":"x"})~",
       R"~(Error(expected array value, got string from field `this.v` ("x")))~"},
  });
}

TEST_F(DataBodiesTest, JSONSchemaViolations) {
  // "Foo" is required but not listed under properties, so it falls under additionalProperties and
  // has to be a number, as does "x" below. "foo" is a separate, listed property of type string.
  // The string has to outlive the table, which stores only its c_str() pointer.
  const std::string schema =
      R"~(root = this.json_schema("{\"type\":\"object\",\"required\":[\"Foo\"],\"properties\":{\"foo\":{\"type\":\"string\"},\"n\":{\"items\":{\"maximum\":3}}},\"additionalProperties\":{\"type\":\"number\"}}"))~";
  // Violations are collected and joined by line breaks instead of stopping at the first. Each
  // starts with its path: element 1 of n holds 4, above the maximum of 3, and appears as "n.1". A
  // definition that is broken, or that refers to another document, is refused while the mapping is
  // parsed.
  RunTable({
      {schema.c_str(), R"~({"Foo":1,"foo":"x"})~", R"~({"Foo":1,"foo":"x"})~"},
      // Two violations on two lines; a property keeps its own case in front.
      {schema.c_str(), R"~({"foo":5,"n":[1,4]})~",
       "Error(field `this`: (root) Foo is required\nfoo invalid type. expected: string, given: "
       "integer\nn.1 must be less than or equal to 3)"},
      {schema.c_str(), R"~({"Foo":1,"x":"s"})~",
       "Error(field `this`: x invalid type. expected: number, given: string)"},
      {R"~(root = this.json_schema("{\"type\":"))~", "{}",
       "Parse(*failed to parse json schema definition: *"},
      {R"~(root = this.json_schema("{\"$ref\":\"http://example.com/s.json\"}"))~", "{}",
       "Parse(*failed to parse json schema definition: reference \"http://example.com/s.json\" "
       "cannot be resolved*"},
  });
}

// --- transformation ---

TEST_F(DataBodiesTest, Transformation) {
  // collapse drops empty containers by default but keeps the original indexes, so foo.0 is
  // followed by foo.2. filter treats a non-boolean answer as false. flatten opens one level only.
  // map_each_key leaves a key alone when the query gives nothing for it. without does not remove
  // array elements, so "l.0" has no effect. Negative slice bounds count from the end, and a bound
  // beyond either end is moved to that end, except that a start past the length is an error.
  // Literal bounds that cannot fit together are refused at parse time.
  RunTable({
      {R"~(root = this.v.append("and", "this", [1]))~", R"~({"v":["bar","baz"]})~",
       R"~(["bar","baz","and","this",[1]])~"},
      {"root = this.v.collapse()",
       R"~({"v":{"foo":[{"bar":"1"},{"bar":{}},{"bar":"2"},{"bar":[]}]}})~",
       R"~({"foo.0.bar":"1","foo.2.bar":"2"})~"},
      {"root = this.v.collapse(include_empty: true)",
       R"~({"v":{"foo":[{"bar":"1"},{"bar":{}},{"bar":"2"},{"bar":[]}]}})~",
       R"~({"foo.0.bar":"1","foo.1.bar":{},"foo.2.bar":"2","foo.3.bar":[]})~"},
      {"root = this.v.collapse(include_empty: true)", R"~({"v":{}})~", R"~({"":{}})~"},
      {"root = this.v.collapse()", R"~({"v":"x"})~",
       R"~(Error(field `this.v`: not an object or array))~"},
      {"root = this.v.enumerated()", R"~({"v":["bar","baz"]})~",
       R"~([{"index":0,"value":"bar"},{"index":1,"value":"baz"}])~"},
      {R"~(root = this.explode("value"))~", R"~({"id":1,"value":["foo","bar"]})~",
       R"~([{"id":1,"value":"foo"},{"id":1,"value":"bar"}])~"},
      {R"~(root = this.explode("value"))~", R"~({"id":1,"value":{"foo":2,"bar":[3,4]}})~",
       R"~({"bar":{"id":1,"value":[3,4]},"foo":{"id":1,"value":2}})~"},
      {R"~(root = this.explode("a.b"))~", R"~({"a":{"b":[1,2],"c":3},"d":4})~",
       R"~([{"a":{"b":1,"c":3},"d":4},{"a":{"b":2,"c":3},"d":4}])~"},
      {R"~(root = this.explode("value"))~", R"~({"value":"x"})~",
       R"~(Error(field `this`: expected array or object value at path 'value', found: string))~"},
      {R"~(root = this.explode("nope"))~", R"~({"value":"x"})~",
       R"~(Error(field `this`: expected array or object value at path 'nope', found: null))~"},
      {"root = this.v.filter(x -> 5)", R"~({"v":[1,2]})~", "[]"},
      {R"~(root = this.v.filter(kv -> kv.value.contains("foo")))~",
       R"~({"v":{"a":"hello foo","b":"world"}})~", R"~({"a":"hello foo"})~"},
      {"root = [this.a.flatten(), this.b.flatten()]",
       R"~({"a":["foo",["bar","baz"],"buz"],"b":[[["a"]]]})~",
       R"~([["foo","bar","baz","buz"],[["a"]]])~"},
      {"root = [this.a.fold(0, i -> i.tally + i.value), this.b.fold(\"x\", i -> i.tally)]",
       R"~({"a":[3,8,11],"b":[]})~", R"~([22,"x"])~"},
      {"root = this.v.map_each(n -> n + 1)", R"~({"v":[1,"a"]})~",
       "Error(field `this.v`: failed to process element 1: *)"},
      {"root = this.v.map_each(kv -> kv.value + 1)", R"~({"v":{"a":1,"b":2}})~",
       R"~({"a":2,"b":3})~"},
      {R"~(root = this.v.map_each_key(k -> if k.contains("kafka") { "_" + k }))~",
       R"~({"v":{"amqp_key":"foo","kafka_key":"bar","kafka_topic":"baz"}})~",
       R"~({"_kafka_key":"bar","_kafka_topic":"baz","amqp_key":"foo"})~"},
      {"root = this.v.map_each_key(k -> 5)", R"~({"v":{"a":1}})~",
       R"~(Error(field `this.v`: unexpected result from key mapping: expected string value, got number (5)))~"},
      {R"~(root = this.without("inner.a", "inner.c", "d", "l.0"))~",
       R"~({"inner":{"a":"first","b":"second","c":"third"},"d":"fourth","e":"fifth","l":[1]})~",
       R"~({"e":"fifth","inner":{"b":"second"},"l":[1]})~"},
      {"root = this.without(5)", "{}", "Parse(*argument 0: expected string value*"},
      {R"~(root = [this.s.slice(0, 2), this.s.slice(4), this.s.slice(-4), this.s.slice(0, -4)])~",
       R"~({"s":"foo bar"})~", R"~(["fo","bar"," bar","foo"])~"},
      {"root = [this.a.slice(-2), this.a.slice(0, -2), this.b.slice(1, 100), this.b.slice(-10), "
       "this.b.slice(0, 0)]",
       R"~({"a":["foo","bar","baz","buz","bev"],"b":"abc"})~",
       R"~([["buz","bev"],["foo","bar","baz"],"bc","abc",""])~"},
      {"root = this.v.slice(5)", R"~({"v":"foo"})~",
       R"~(Error(field `this.v`: lower slice bound 5 must be lower than or equal to upper bound (3) and target length (3)))~"},
      {"root = this.v.slice(2, 2)", R"~({"v":"foo"})~",
       "Parse(*lower slice bound 2 must be lower than upper (2)*"},
  });
}

// --- sorting, merging, de-duplication ---

TEST_F(DataBodiesTest, SortMergeUnique) {
  // sort returns a new array, so this.v keeps its order. Numbers and strings cannot be mixed, and
  // bools have no order. merge joins colliding values into one array, as with "bars" and "foos",
  // while assign lets the argument win; merging into an array appends. unique keeps the first of
  // equal elements: 5 and 5.0 are the same number, the text "5" is something else. Where the order
  // or equality of integers matters, values past 2^53 must not go through a float, where
  // neighbours become equal.
  RunTable({
      {"root = [this.v.sort(), this.v]", R"~({"v":["bbb","ccc","aaa"]})~",
       R"~([["aaa","bbb","ccc"],["bbb","ccc","aaa"]])~"},
      {"root = this.v.sort()", R"~({"v":[3,1.5,2]})~", "[1.5,2,3]"},
      // Exact integer order: these differ only beyond a float's precision.
      {"root = this.v.sort()", R"~({"v":[9007199254740993,9007199254740992,-1]})~",
       "[-1,9007199254740992,9007199254740993]"},
      {"root = this.v.sort(i -> i.left.v < i.right.v).map_each(e -> e.id)",
       R"~({"v":[{"id":"foo","v":"bbb"},{"id":"bar","v":"ccc"},{"id":"baz","v":"aaa"}]})~",
       R"~(["baz","foo","bar"])~"},
      {"root = this.v.sort()", R"~({"v":[1,"a"]})~", "Error(sort element *"},
      {"root = this.v.sort()", R"~({"v":[1,true]})~", "Error(sort element *"},
      {"root = this.v.sort()", R"~({"v":[]})~", "[]"},
      {R"~(root = this.v.sort(i -> "x"))~", R"~({"v":[1,2]})~",
       R"~(Error(expected bool value, got string from sort argument ("x")))~"},
      {"root = this.v.sort()", R"~({"v":"x"})~",
       R"~(Error(expected array value, got string from field `this.v` ("x")))~"},
      {"root = this.v.sort_by(e -> e.id).map_each(e -> e.id)",
       R"~({"v":[{"id":"bbb"},{"id":"aaa"},{"id":"ccc"}]})~", R"~(["aaa","bbb","ccc"])~"},
      {"root = this.v.sort_by(e -> e.id)", R"~({"v":[{"id":{}},{"id":"aaa"}]})~",
       "Error(sort_by element *"},
      {"root = this.a.merge(this.b)",
       R"~({"a":{"first_name":"fooer","likes":"bars"},"b":{"second_name":"barer","likes":"foos"}})~",
       R"~({"first_name":"fooer","likes":["bars","foos"],"second_name":"barer"})~"},
      {"root = this.a.assign(this.b)",
       R"~({"a":{"first_name":"fooer","likes":"bars"},"b":{"second_name":"barer","likes":"foos"}})~",
       R"~({"first_name":"fooer","likes":"foos","second_name":"barer"})~"},
      {"root = [this.a.merge({\"a\":2}), this.b.merge({\"a\":[2,3]})]",
       R"~({"a":{"a":[1]},"b":{"a":1}})~", R"~([{"a":[1,2]},{"a":[1,2,3]}])~"},
      {"root.m = this.a.merge({\"a\":{\"c\":2}})\nroot.a = this.a", R"~({"a":{"a":{"b":1}}})~",
       R"~({"a":{"a":{"b":1}},"m":{"a":{"b":1,"c":2}}})~"},
      {"root = [this.l.merge([3]), this.l.assign(3), this.o.merge(\"x\"), this.o.merge(null)]",
       R"~({"l":[1],"o":{"k":1}})~", R"~([[1,3],[1,3],{"k":1},{"k":1}])~"},
      {"root = this.a.merge({})", R"~({"a":5})~",
       R"~(Error(expected object or array value, got number from field `this.a` (5)))~"},
      {"root = this.v.unique()", R"~({"v":["a","b","a","c"]})~", R"~(["a","b","c"])~"},
      {"root = this.v.unique()", R"~({"v":[5,"5",5.0]})~", R"~([5,"5"])~"},
      // Large distinct integers are not dropped as duplicates.
      {"root = this.v.unique()", R"~({"v":[9007199254740993,9007199254740992,9007199254740993]})~",
       "[9007199254740993,9007199254740992]"},
      {"root = this.v.unique()", R"~({"v":[1,null]})~",
       R"~(Error(field `this.v`: index 1: expected string or number value, got null))~"},
      {"root = this.v.unique(e -> e.k)", R"~({"v":[{"k":1,"n":"a"},{"k":2},{"k":1,"n":"b"}]})~",
       R"~([{"k":1,"n":"a"},{"k":2}])~"},
  });
}

// The comparator is user code, so the sort cannot rely on a consistent order. With std::sort such
// a comparator is undefined behaviour and may read outside the array.
TEST_F(DataBodiesTest, SortSurvivesFailingAndInconsistentComparators) {
  // The comparator fails at its third decision; the first error is the sort's, and the sort
  // still runs to its end without reading outside the array.
  EXPECT_EQ(Run("root = this.v.sort(i -> if i.left == 3 || i.right == 3 { \"bad\" } else "
                "{ i.left < i.right })",
                R"~({"v":[5,4,3,2,1,0]})~"),
            R"~(Error(expected bool value, got string from sort argument ("bad")))~");
  // A comparator that always answers true, and one that answers <=, still give a permutation.
  for (const char* cmp : {"i -> true", "i -> i.left <= i.right", "i -> i.left != i.right"}) {
    // The result of the odd comparator has no defined order, so a second sort with the default
    // order follows. What remains to be seen is whether each element is still there exactly once.
    std::string mapping = std::string("root = this.v.sort(") + cmp + ").sort()";
    // The input contains 1 and 2 twice, so a lost or doubled element shows up even where equal
    // values are involved.
    EXPECT_EQ(Run(mapping, R"~({"v":[3,1,2,5,4,1,9,0,7,6,8,2]})~"), "[0,1,1,2,2,3,4,5,6,7,8,9]")
        << cmp;
  }
}

// Each mapping sends a deeply nested value through code that walks it from top to bottom. One call
// frame per level could exhaust the stack here, so the walks must manage without that.
TEST_F(DataBodiesTest, DeepDocumentsDoNotExhaustTheStack) {
  // As deep as the message decoder admits documents.
  const int depth = 9000;
  std::string nested;
  // Each round opens one more object, giving {"a":{"a":... with 9000 levels.
  for (int i = 0; i < depth; ++i) nested += "{\"a\":";
  nested += "1";
  // Closes as many objects as the loop has opened; a different count would make the message
  // invalid and no method would be reached.
  nested += std::string(depth, '}');
  // Two equal trees are needed so that merge and the uniqueItems comparison have to go down both
  // of them together.
  const std::string doc = "{\"v\":" + nested + ",\"w\":" + nested + "}";
  // The input column stays empty because all rows run on doc. collapse turns the single chain into
  // one key of 9000 segments; merging the chains makes the two 1s at the bottom collide into
  // [1,1]; and without("a.a.a") removes the third level but leaves the second in place as an
  // object.
  const Case cases[] = {
      {"root = this.v.collapse().keys().length()", "", "1"},
      {"root = this.v.merge(this.w).collapse().values()", "", "[1,1]"},
      {R"~(root = this.v.without("a.a.a").exists("a.a"))~", "", "true"},
      {R"~(root = this.v.json_schema("{\"uniqueItems\":true}"))~", "", "*"},
      {R"~(root = [this.v, this.w].json_schema("{\"uniqueItems\":true}"))~", "",
       "Error(*must be unique)"},
  };
  for (const Case& c : cases) {
    // The rows cannot go through RunTable, which would pass c.input and not the generated
    // document.
    const std::string got = Run(c.mapping, doc);
    // The output is cut to 200 characters because a failing row may print a whole tree of
    // thousands of levels.
    EXPECT_TRUE(Glob(c.want, got)) << c.mapping << ": " << got.substr(0, 200);
  }
}

// Calls the body of explode directly, without a parser, since sharing of memory cannot be seen in
// the JSON text a mapping gives.
TEST(Explode, ResultsShareTheRemainder) {
  using value::Value;
  // Starts empty and is filled with the structure methods alone, so neither the catalogue nor the
  // start-up steps are needed.
  Bodies bodies;
  AddStructureBodies(bodies);
  // Describes the single argument by hand: a string called "path". ParsedParams then pairs this
  // description with the value "items" and an empty list of dynamic arguments.
  auto params = std::make_shared<const Params>(Params::NewParams().Add(ParamString("path", "")));
  auto args =
      std::make_shared<const ParsedParams>(params, std::vector<ParsedParams::dynamicArgIndex>{},
                                           std::vector<Value>{Value::String("items")});
  // The entry is a constructor: given the arguments, it returns the operation that is later
  // applied to a target. at() throws if no body of that name was added.
  auto op = (*bodies.simpleMethods.at("explode"))(args);
  // ASSERT and not EXPECT, because the operation is dereferenced further down.
  ASSERT_TRUE(op.ok());
  value::Array big;
  // A field that is large compared with the exploded one, the case in which a copy for each result
  // would cost most.
  for (int i = 0; i < 1000; ++i) big.push_back(Value::Int(i));
  value::Object doc;
  doc.emplace(value::Bytes("items"),
              Value::MakeArray({Value::Int(1), Value::Int(2), Value::Int(3)}));
  doc.emplace(value::Bytes("payload"), Value::MakeArray(big));
  // doc is moved from here on; the target is const, so the test itself cannot change what it later
  // compares with.
  const Value target = Value::MakeObject(std::move(doc));
  FunctionContext ctx;
  vt::core::Result<Value> out = (*op)(target, ctx);
  ASSERT_TRUE(out.ok());
  // One result for each element of "items". The loop below would pass without checking anything if
  // the array were empty.
  ASSERT_EQ(out->array().size(), 3u);
  // A reference into target, valid as long as target lives. Taking a copy here could blur the
  // comparison of addresses.
  const Value& payload = target.object().find(std::string_view("payload"))->second;
  for (const Value& e : out->array()) {
    const Value& p = e.object().find(std::string_view("payload"))->second;
    // The large field is one buffer shared by the target and every result, not a copy each.
    EXPECT_TRUE(p.shares_container());
    // The addresses are compared, not the contents: a copy with the same 1000 numbers would be
    // equal but would live elsewhere.
    EXPECT_EQ(&p.array(), &payload.array());
  }
  // Each result has one element in place of the array. Because the containers are shared, that
  // replacement must be made in a copy of the outer object, or the target would lose its three
  // items.
  EXPECT_EQ(target.object().find(std::string_view("items"))->second.array().size(), 3u);
}

// Compares signed, unsigned, floating and textual numbers by their mathematical value, with no
// common type in between that would round one of them.
TEST(ValueOps, ExactComparisonOfMixedNumbers) {
  // value() throws for anything that is not a number, so the rows may hold only numeric values.
  auto n = [](value::Value v) { return ReadExactNumber(v).value(); };
  using value::Value;
  // The expectation is a partial ordering because a comparison with NaN has none of the three
  // usual answers.
  struct Row {
    Value a, b;
    std::partial_ordering want;
  } rows[] = {
      {Value::Int(9007199254740993), Value::Int(9007199254740992), std::partial_ordering::greater},
      {Value::Int(9007199254740993), Value::Float(9007199254740992.0),
       std::partial_ordering::greater},
      {Value::Int(1), Value::Float(1.0), std::partial_ordering::equivalent},
      {Value::Int(1), Value::Float(1.5), std::partial_ordering::less},
      {Value::Int(-2), Value::Float(-1.5), std::partial_ordering::less},
      {Value::Int(-1), Value::Float(-1.5), std::partial_ordering::greater},
      {Value::Uint(18446744073709551615u), Value::Int(INT64_MAX), std::partial_ordering::greater},
      {Value::Uint(18446744073709551615u), Value::Float(1e300), std::partial_ordering::less},
      {Value::Int(INT64_MIN), Value::Float(-1e300), std::partial_ordering::greater},
      {Value::Float(9223372036854775808.0), Value::Uint(9223372036854775808u),
       std::partial_ordering::equivalent},
      {Value::Int(0), Value::Float(std::nan("")), std::partial_ordering::unordered},
      {Value::Number("123456789012345678"), Value::Int(123456789012345678),
       std::partial_ordering::equivalent},
  };
  // The second row shows the need for exactness: 9007199254740993 is 2^53+1 and turns into 2^53 as
  // a double, so comparing as doubles would find the two equal. The first value of 2^63 lies one
  // above INT64_MAX and has to equal the same number held as uint64.
  for (const Row& r : rows) {
    EXPECT_EQ(CompareExact(n(r.a), n(r.b)), r.want);
  }
  // Equal numbers must give equal keys whichever type holds them, or a lookup by key would treat 5
  // and 5.0 as two values.
  EXPECT_EQ(KeyOf(n(Value::Int(5))), KeyOf(n(Value::Float(5.0))));
  // The two zeros compare equal but differ in their sign bit, so a key taken from the raw bits
  // would separate them.
  EXPECT_EQ(KeyOf(n(Value::Int(0))), KeyOf(n(Value::Float(-0.0))));
  // Text is not converted, even when it looks like a number; the empty result lets callers tell
  // the kinds apart.
  EXPECT_FALSE(ReadExactNumber(Value::String("5")).has_value());
}

// Checks the sort on its own, first with a proper order and then with answers that contradict each
// other.
TEST(MergeSort, StableAndWithinBounds) {
  using value::Value;
  value::Array items;
  // The values repeat 0, 2, 4, 1, 3. An odd length such as 37 means that halves cannot all be
  // equal, so the merge also has to handle uneven runs.
  for (int i = 0; i < 37; ++i) items.push_back(Value::Int((i * 7) % 5));
  MergeSortValues(items,
                  [](const Value& a, const Value& b) { return a.int_value() < b.int_value(); });
  // Starts at 1 because each element is compared with the one before it.
  for (size_t i = 1; i < items.size(); ++i) {
    // Not strictly less, since 37 elements with five different values contain many duplicates.
    EXPECT_LE(items[i - 1].int_value(), items[i].int_value());
  }
  // A comparator that contradicts itself leaves a permutation.
  int calls = 0;
  // The answer depends on the number of calls and not on the elements: every third call says
  // "less", so the same pair may be judged differently each time.
  MergeSortValues(items, [&](const Value&, const Value&) { return (++calls % 3) == 0; });
  int64_t sum = 0;
  for (const Value& v : items) sum += v.int_value();
  // Seven full rounds of 0 + 2 + 4 + 1 + 3 make 70, and the two elements left over add 0 and 2. An
  // element overwritten by another of a different value would change this sum.
  EXPECT_EQ(sum, 72);
  // The sum alone would not notice a lost or added 0, so the count is checked as well.
  EXPECT_EQ(items.size(), 37u);
}

}  // namespace
}  // namespace morva::tarquish::query
