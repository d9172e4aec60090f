/*
 * Checks the wire encoders and decoders against byte strings written out by hand, and by round
 * trips where the exact bytes matter less. The encoding tests cover the varint length boundaries
 * and the way each text, byte and array form writes its length or null mark. The raw decoders are
 * then tested for how they report truncated and overflowing varints. The Reader tests cover the
 * sticky failure state, the differing treatment of null, lengths that exceed the input, and a
 * mixed message read back in order.
 */
#include "zolvane/pkg/kbin/kbin.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace zolvane::kbin {
namespace {

// Taking ints lets the cases write bytes above 0x7f without narrowing errors, and pushing them one
// by one keeps zero bytes, where a C string would end.
std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s.push_back(static_cast<char>(b));
  return s;
}

TEST(KbinAppend, VarintEncodings) {
  // Values sit on both sides of each length change tested: 127 is the last to fit one byte, 16383
  // the last to fit two. The largest uint32 takes five, the fifth holding its top 4 bits as 0x0f.
  struct Case {
    uint32_t u;
    std::string want;
  } cases[] = {
      {0, B({0x00})},
      {127, B({0x7f})},
      {128, B({0x80, 0x01})},
      {16383, B({0xff, 0x7f})},
      {16384, B({0x80, 0x80, 0x01})},
      {4294967295u, B({0xff, 0xff, 0xff, 0xff, 0x0f})},
  };
  for (const auto& c : cases) {
    // The leading "x" proves that the encoder adds after existing content and does not overwrite
    // it.
    std::string dst = "x";
    AppendUvarint(dst, c.u);
    EXPECT_EQ(dst, "x" + c.want) << c.u;
    EXPECT_EQ(UvarintLen(c.u), static_cast<int>(c.want.size())) << c.u;
    // Decodes the expected bytes, not dst, which starts with the "x".
    auto [v, n] = Uvarint(c.want);
    EXPECT_EQ(v, c.u);
    EXPECT_EQ(n, static_cast<int>(c.want.size()));
  }
  struct SCase {
    int32_t i;
    std::string want;
  } scases[] = {{-1, B({0x01})}, {1, B({0x02})}, {-2, B({0x03})}, {0, B({0x00})}};
  for (const auto& c : scases) {
    std::string dst;
    EXPECT_EQ(AppendVarint(dst, c.i), c.want) << c.i;
    EXPECT_EQ(VarintLen(c.i), static_cast<int>(c.want.size()));
  }
  // -64 and 63 map to 127 and 126 and still fit one byte, while 64 and -65 map to 128 and 129 and
  // need two. The two limits map to the largest unsigned values, so they exercise all five bytes.
  for (int32_t i : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), -64,
                    63, 64, -65}) {
    std::string dst;
    AppendVarint(dst, i);
    auto [v, n] = Varint(dst);
    EXPECT_EQ(v, i);
    EXPECT_EQ(n, static_cast<int>(dst.size()));
  }
  // The int64 limits need all ten bytes; 1 << 40 becomes 1 << 41, whose 42 bits take six.
  for (int64_t i : {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(),
                    int64_t{-1}, int64_t{1} << 40}) {
    std::string dst;
    AppendVarlong(dst, i);
    EXPECT_EQ(VarlongLen(i), static_cast<int>(dst.size()));
    auto [v, n] = Varlong(dst);
    EXPECT_EQ(v, i);
    EXPECT_EQ(n, static_cast<int>(dst.size()));
  }
}

TEST(KbinAppend, FixedWidthAndLengthForms) {
  // All widths go into one buffer, so a wrong size in one shifts everything after it: 2 + 4 + 8 +
  // 2 + 8 bytes make 24.
  std::string d;
  AppendInt16(d, -2);
  AppendInt32(d, 0x01020304);
  AppendInt64(d, -1);
  AppendUint16(d, 0xabcd);
  appendUint64(d, 0x0102030405060708ull);
  EXPECT_EQ(d, B({0xff, 0xfe, 1,    2,    3, 4, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                  0xff, 0xff, 0xab, 0xcd, 1, 2, 3,    4,    5,    6,    7,    8}));

  // The appenders take a non-const reference and cannot bind to a temporary, so each case calls a
  // lambda with a local string. The lambda's deduced return type is a plain std::string, so the
  // result is a copy that outlives the local.
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"string",
       [] {
         std::string s;
         return AppendString(s, "ab");
       }(),
       B({0, 2, 'a', 'b'})},
      {"nullable string absent",
       [] {
         std::string s;
         return AppendNullableString(s, std::nullopt);
       }(),
       B({0xff, 0xff})},
      {"compact nullable absent",
       [] {
         std::string s;
         return AppendCompactNullableString(s, std::nullopt);
       }(),
       B({0x00})},
      {"compact nullable empty",
       [] {
         // The literal converts to a present but empty view, so the length is 0 + 1, distinct from
         // the 0x00 of the absent case above.
         std::string s;
         return AppendCompactNullableString(s, "");
       }(),
       B({0x01})},
      {"compact string",
       [] {
         std::string s;
         return AppendCompactString(s, "a");
       }(),
       B({2, 'a'})},
      {"bytes",
       [] {
         std::string s;
         return AppendBytes(s, "a");
       }(),
       B({0, 0, 0, 1, 'a'})},
      {"nullable bytes absent",
       [] {
         std::string s;
         return AppendNullableBytes(s, std::nullopt);
       }(),
       B({0xff, 0xff, 0xff, 0xff})},
      {"compact bytes empty",
       [] {
         std::string s;
         return AppendCompactBytes(s, "");
       }(),
       B({1})},
      {"compact nullable bytes absent",
       [] {
         std::string s;
         return AppendCompactNullableBytes(s, std::nullopt);
       }(),
       B({0})},
      {"array len",
       [] {
         std::string s;
         return AppendArrayLen(s, 3);
       }(),
       B({0, 0, 0, 3})},
      {"compact array len null",
       [] {
         // -1 plus one wraps to 0, the null mark.
         std::string s;
         return AppendCompactArrayLen(s, -1);
       }(),
       B({0})},
      {"compact array len",
       [] {
         std::string s;
         return AppendCompactArrayLen(s, 2);
       }(),
       B({3})},
      {"varint string",
       [] {
         // The length is zig-zag encoded, so 2 is written as 4.
         std::string s;
         return AppendVarintString(s, "ab");
       }(),
       B({4, 'a', 'b'})},
      {"varint bytes absent",
       [] {
         // In the record form null is length -1, zig-zag 1, and empty is 0. That is the reverse of
         // the compact forms, where 0 is null and 1 is empty.
         std::string s;
         return AppendVarintBytes(s, std::nullopt);
       }(),
       B({0x01})},
      {"varint bytes empty",
       [] {
         std::string s;
         return AppendVarintBytes(s, "");
       }(),
       B({0x00})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(KbinDecode, RawVarintFailures) {
  // In the fifth byte 0x0f is the largest allowed: 0x10 would be bit 32, and 0x8f asks for a sixth
  // byte. A lone 0x80 promises more and ends, giving count 0. In the last case decoding stops
  // after 0x05 and leaves the next byte alone.
  struct Case {
    std::string in;
    uint32_t v;
    int n;
  } cases[] = {
      {B({0xff, 0xff, 0xff, 0xff, 0x0f}), 4294967295u, 5},
      {B({0xff, 0xff, 0xff, 0xff, 0x10}), 0, -5},
      {B({0xff, 0xff, 0xff, 0xff, 0x8f, 0x00}), 0, -5},
      {B({0x80}), 0, 0},
      {"", 0, 0},
      {B({0x05, 0xff}), 5, 1},
  };
  for (const auto& c : cases) {
    auto [v, n] = Uvarint(c.in);
    EXPECT_EQ(v, c.v);
    EXPECT_EQ(n, c.n);
  }
  // Nine 0xff bytes fill 63 bits, so a tenth byte of 1 completes the largest uint64, while 2 would
  // be bit 64 and overflow.
  std::string nine(9, '\xff');
  auto [v1, n1] = uvarlong(nine + B({0x01}));
  EXPECT_EQ(v1, 18446744073709551615ull);
  EXPECT_EQ(n1, 10);
  auto [v2, n2] = uvarlong(nine + B({0x02}));
  EXPECT_EQ(v2, 0u);
  EXPECT_EQ(n2, -10);
  // With the tenth byte absent, the result is "too short" (0), not "too long" (-10).
  auto [v3, n3] = uvarlong(nine);
  EXPECT_EQ(v3, 0u);
  EXPECT_EQ(n3, 0);
  // The signed decoder passes the failure count through, and value 0 stays 0 after zig-zag.
  auto [v4, n4] = Varint(B({0xff, 0xff, 0xff, 0xff, 0x10}));
  EXPECT_EQ(v4, 0);
  EXPECT_EQ(n4, -5);
}

TEST(KbinReader, FailureIsStickyAndDropsInput) {
  // A length of 5 with no bytes behind it. The input is a named variable because the reader only
  // views it.
  std::string in = B({0x00, 0x05});
  Reader r(in);
  EXPECT_EQ(r.String(), "");
  EXPECT_FALSE(r.Ok());
  EXPECT_TRUE(r.Src.empty());
  ASSERT_TRUE(r.Complete());
  EXPECT_EQ(r.Complete().message(), "response did not contain enough data to be valid");
  EXPECT_TRUE(vt::core::Is(r.Complete(), ErrNotEnoughData()));

  // After a failure even reads that would have fitted the dropped input fail.
  std::string in2 = B({0x00, 0x00, 0x00, 0x09, 1, 2, 3});
  Reader r2(in2);
  // The count 9 exceeds the 3 bytes left, so it fails. The next Int8 would give 1 if those bytes
  // were still there; it gives 0 because they were dropped.
  EXPECT_EQ(r2.ArrayLen(), 0);
  EXPECT_EQ(r2.Int8(), 0);
  EXPECT_FALSE(r2.Ok());
}

TEST(KbinReader, NullForms) {
  // Length -2 shows that the nullable form accepts any negative length as null, while the plain
  // form treats it as a failure.
  std::string neg2 = B({0xff, 0xfe});
  {
    Reader r(neg2);
    EXPECT_EQ(r.NullableString(), std::nullopt);
    EXPECT_TRUE(r.Ok());
  }
  {
    Reader r(neg2);
    EXPECT_EQ(r.String(), "");
    EXPECT_FALSE(r.Ok());
  }
  // The same -1 is read three ways without error: as empty bytes, as absent bytes and as a count
  // of -1.
  std::string neg1 = B({0xff, 0xff, 0xff, 0xff});
  {
    Reader r(neg1);
    auto b = r.Bytes();
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->empty());
    EXPECT_TRUE(r.Ok());
  }
  {
    Reader r(neg1);
    EXPECT_EQ(r.NullableBytes(), std::nullopt);
    EXPECT_TRUE(r.Ok());
  }
  {
    Reader r(neg1);
    EXPECT_EQ(r.ArrayLen(), -1);
    EXPECT_TRUE(r.Ok());
  }
  // A single zero is the compact null mark. Arrays give -1, nullable forms are absent,
  // CompactBytes gives a present empty view, and only CompactString fails.
  std::string zero = B({0x00});
  {
    Reader r(zero);
    EXPECT_EQ(r.CompactArrayLen(), -1);
    EXPECT_TRUE(r.Ok());
  }
  {
    Reader r(zero);
    EXPECT_EQ(r.CompactString(), "");
    EXPECT_FALSE(r.Ok());
  }
  {
    Reader r(zero);
    EXPECT_EQ(r.CompactNullableString(), std::nullopt);
    EXPECT_TRUE(r.Ok());
  }
  {
    Reader r(zero);
    auto b = r.CompactBytes();
    ASSERT_TRUE(b.has_value());
    EXPECT_TRUE(b->empty());
    EXPECT_TRUE(r.Ok());
  }
  {
    Reader r(zero);
    EXPECT_EQ(r.CompactNullableBytes(), std::nullopt);
    EXPECT_TRUE(r.Ok());
  }
  // Zig-zag 1 is -1, the null length of the record form.
  std::string vneg = B({0x01});
  {
    Reader r(vneg);
    EXPECT_EQ(r.VarintBytes(), std::nullopt);
    EXPECT_TRUE(r.Ok());
  }
}

TEST(KbinReader, LengthsBeyondInput) {
  // What comes back differs by method: nullable strings give an empty string, byte lists and spans
  // are absent, counts and numbers are 0. The state afterwards is the same. The same byte 0x04
  // asks for 3 bytes in compact form and 2 in zig-zag form.
  struct Case {
    const char* name;
    std::string in;
    std::function<void(Reader&)> read;
  } cases[] = {
      {"array count beyond", B({0, 0, 0, 3, 1, 2}), [](Reader& r) { EXPECT_EQ(r.ArrayLen(), 0); }},
      {"compact array count beyond", B({0x05, 1}),
       [](Reader& r) { EXPECT_EQ(r.CompactArrayLen(), 0); }},
      {"varint array count beyond", B({0x08, 1}),
       [](Reader& r) { EXPECT_EQ(r.VarintArrayLen(), 0); }},
      {"nullable string beyond", B({0, 4, 'a'}),
       [](Reader& r) { EXPECT_EQ(r.NullableString(), std::optional<std::string>("")); }},
      {"compact nullable string beyond", B({0x04, 'a'}),
       [](Reader& r) { EXPECT_EQ(r.CompactNullableString(), std::optional<std::string>("")); }},
      {"bytes below -1", B({0xff, 0xff, 0xff, 0xfe}),
       [](Reader& r) { EXPECT_EQ(r.Bytes(), std::nullopt); }},
      {"bytes beyond", B({0, 0, 0, 2, 'a'}), [](Reader& r) { EXPECT_EQ(r.Bytes(), std::nullopt); }},
      {"compact bytes beyond", B({0x03, 'a'}),
       [](Reader& r) { EXPECT_EQ(r.CompactBytes(), std::nullopt); }},
      {"varint bytes beyond", B({0x04, 'a'}),
       [](Reader& r) { EXPECT_EQ(r.VarintBytes(), std::nullopt); }},
      {"varint string beyond", B({0x04, 'a'}), [](Reader& r) { EXPECT_EQ(r.VarintString(), ""); }},
      {"span negative", B({1, 2}), [](Reader& r) { EXPECT_EQ(r.Span(-1), std::nullopt); }},
      {"span beyond", B({1, 2}), [](Reader& r) { EXPECT_EQ(r.Span(3), std::nullopt); }},
      {"overlong uvarint", B({0xff, 0xff, 0xff, 0xff, 0x1f}),
       [](Reader& r) { EXPECT_EQ(r.Uvarint(), 0u); }},
      {"overlong varlong", std::string(10, '\xff'), [](Reader& r) { EXPECT_EQ(r.Varlong(), 0); }},
      {"short int64", B({1, 2, 3}), [](Reader& r) { EXPECT_EQ(r.Int64(), 0); }},
      {"short float64", B({1, 2, 3}), [](Reader& r) { EXPECT_EQ(r.Float64(), 0.0); }},
      {"short uuid", B({1, 2, 3}),
       [](Reader& r) { EXPECT_EQ(r.Uuid(), (std::array<uint8_t, 16>{})); }},
      {"empty bool", "", [](Reader& r) { EXPECT_FALSE(r.Bool()); }},
  };
  for (const auto& c : cases) {
    // A fresh reader per case, since a failure would carry over into the next one.
    Reader r(c.in);
    c.read(r);
    EXPECT_FALSE(r.Ok()) << c.name;
    EXPECT_TRUE(r.Src.empty()) << c.name;
    // True here means that an error is present.
    EXPECT_TRUE(r.Complete()) << c.name;
  }
}

TEST(KbinReader, ReadsAndViews) {
  // The format carries no type marks, so the reads below must follow the order of these appends
  // exactly.
  std::string in;
  AppendInt8(in, -3);
  AppendInt16(in, -300);
  AppendUint32(in, 0xdeadbeef);
  AppendInt64(in, -5);
  AppendCompactString(in, "hello");
  AppendNullableString(in, "x");
  AppendVarintBytes(in, "vb");
  AppendUvarint(in, 300);
  AppendCompactNullableBytes(in, "cb");
  in.append("rest");
  // Built after the last append, because growing the string may move its buffer and leave the
  // reader's view dangling.
  Reader r(in);
  EXPECT_EQ(r.Int8(), -3);
  EXPECT_EQ(r.Int16(), -300);
  // Four bytes above 0x7f, which would come out wrong if any were sign-extended while being
  // combined.
  EXPECT_EQ(r.Uint32(), 0xdeadbeefu);
  EXPECT_EQ(r.Int64(), -5);
  std::string_view hello = r.UnsafeCompactString();
  EXPECT_EQ(hello, "hello");
  EXPECT_GE(hello.data(), in.data());  // a view into the input
  EXPECT_LT(hello.data(), in.data() + in.size());
  EXPECT_EQ(r.NullableString(), std::optional<std::string>("x"));
  EXPECT_EQ(r.VarintBytes(), std::optional<std::string_view>("vb"));
  // 300 spans two bytes, 0xac 0x02, so the reader must advance by the decoded count for the next
  // field to line up.
  EXPECT_EQ(r.Uvarint(), 300u);
  EXPECT_EQ(r.CompactNullableBytes(), std::optional<std::string_view>("cb"));
  EXPECT_TRUE(r.Ok());
  EXPECT_FALSE(r.Complete());  // bytes left over are no error
  EXPECT_EQ(r.Src, "rest");
}

}  // namespace
}  // namespace zolvane::kbin
