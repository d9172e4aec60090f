/*
 * Encodes and decodes the primitive values of the Kafka wire protocol. The appenders funnel into
 * two templates, one for big-endian integers and one for base-128 varints; text and byte forms
 * write a length through them and then the raw bytes. In the other direction, Reader consumes the
 * front of Src through Take and TakeLen, or through the free varint decoders, whose non-positive
 * byte count it turns into a failure. A failure empties Src and sets a flag that is not cleared
 * here, so callers can decode on with zero or empty results and check once at the end.
 */
#include "zolvane/pkg/kbin/kbin.h"

#include <bit>

namespace zolvane::kbin {

const vt::core::Error& ErrNotEnoughData() {
  // Allocated once and not freed, so the reference stays valid even while other statics are being
  // destroyed.
  static const vt::core::Error* e = new vt::core::Error("response did not contain enough data to be valid");
  return *e;
}

namespace {

// Byte count of a varint by the bit length of its value (0 to 64): one byte per 7-bit group.
constexpr std::array<uint8_t, 65> kVarintBytes = [] {
  std::array<uint8_t, 65> t{};
  // Rounds up to whole 7-bit groups: 7 bits give 1 byte, 8 give 2, 32 give 5 and 64 give 10. Zero
  // has bit width 0 but still takes one byte, hence its own case.
  for (int bits = 0; bits <= 64; ++bits)
    t[bits] = bits == 0 ? 1 : static_cast<uint8_t>((bits + 6) / 7);
  return t;
}();

template <class T>
std::string& AppendBig(std::string& dst, T v) {
  using U = std::make_unsigned_t<T>;
  U u = static_cast<U>(v);
  char b[sizeof(T)];
  // Most significant byte first, whatever the host's byte order: for int16 -2 (0xfffe), i = 0
  // shifts by 8 and stores 0xff, i = 1 shifts by 0 and stores 0xfe.
  for (size_t i = 0; i < sizeof(T); ++i) b[i] = static_cast<char>(u >> (8 * (sizeof(T) - 1 - i)));
  dst.append(b, sizeof(T));
  return dst;
}

template <class U>
char* PutVar(char* p, U u) {
  // Low groups go first, with the high bit set while more follow: 300 gives 0xac, then 0x02. U
  // must be unsigned so that the shift brings in zeros and the loop ends. Nothing is
  // bounds-checked, so p needs room for the longest form.
  while (u >= 0x80) {
    *p++ = static_cast<char>((u & 0x7f) | 0x80);
    u >>= 7;
  }
  *p++ = static_cast<char>(u);
  return p;
}

template <class U>
std::string& AppendVar(std::string& dst, U u) {
  // Sizing first lets the string grow once and PutVar write in place. The table must agree with
  // PutVar's loop: too small a count would write past the end, too large a one would leave stray
  // zero bytes.
  int n = kVarintBytes[std::bit_width(u)];
  size_t at = dst.size();
  dst.resize(at + n);
  PutVar(dst.data() + at, u);
  return dst;
}

template <class T>
T LoadBig(const char* p) {
  using U = std::make_unsigned_t<T>;
  U u = 0;
  // The uint8_t cast keeps a byte such as 0xfe from being sign-extended where char is signed,
  // which would overwrite the higher bits already gathered.
  for (size_t i = 0; i < sizeof(T); ++i) u = static_cast<U>((u << 8) | static_cast<uint8_t>(p[i]));
  return static_cast<T>(u);
}

}  // namespace

std::string& AppendInt8(std::string& dst, int8_t v) {
  dst.push_back(static_cast<char>(v));
  return dst;
}
std::string& AppendInt16(std::string& dst, int16_t v) { return AppendBig(dst, v); }
std::string& AppendInt32(std::string& dst, int32_t v) { return AppendBig(dst, v); }
std::string& AppendInt64(std::string& dst, int64_t v) { return AppendBig(dst, v); }
std::string& AppendUint16(std::string& dst, uint16_t v) { return AppendBig(dst, v); }
std::string& AppendUint32(std::string& dst, uint32_t v) { return AppendBig(dst, v); }
std::string& appendUint64(std::string& dst, uint64_t v) { return AppendBig(dst, v); }

std::string& AppendUvarint(std::string& dst, uint32_t u) { return AppendVar(dst, u); }
std::string& appendUvarlong(std::string& dst, uint64_t u) { return AppendVar(dst, u); }
// Zig-zag moves the sign into the lowest bit, so -1 becomes 1 and takes one byte; its plain
// unsigned form would take five.
std::string& AppendVarint(std::string& dst, int32_t i) { return AppendVar(dst, ZigZag32(i)); }
std::string& AppendVarlong(std::string& dst, int64_t i) { return AppendVar(dst, ZigZag64(i)); }
char* PutVarint(char* p, int32_t i) { return PutVar(p, ZigZag32(i)); }
char* PutVarlong(char* p, int64_t i) { return PutVar(p, ZigZag64(i)); }

std::string& AppendString(std::string& dst, std::string_view s) {
  AppendInt16(dst, static_cast<int16_t>(s.size()));
  dst.append(s);
  return dst;
}
std::string& AppendNullableString(std::string& dst, std::optional<std::string_view> s) {
  // Length -1 marks null, which keeps it apart from an empty string with length 0.
  if (!s) return AppendInt16(dst, -1);
  return AppendString(dst, *s);
}
std::string& AppendCompactString(std::string& dst, std::string_view s) {
  // Compact lengths are stored plus one, leaving 0 free for null: "ab" starts with 3, an empty
  // string with 1.
  AppendUvarint(dst, static_cast<uint32_t>(s.size()) + 1);
  dst.append(s);
  return dst;
}
std::string& AppendCompactNullableString(std::string& dst, std::optional<std::string_view> s) {
  if (!s) return AppendUvarint(dst, 0);
  return AppendCompactString(dst, *s);
}
std::string& AppendBytes(std::string& dst, std::string_view b) {
  AppendInt32(dst, static_cast<int32_t>(b.size()));
  dst.append(b);
  return dst;
}
std::string& AppendNullableBytes(std::string& dst, std::optional<std::string_view> b) {
  if (!b) return AppendInt32(dst, -1);
  return AppendBytes(dst, *b);
}
std::string& AppendCompactBytes(std::string& dst, std::string_view b) {
  return AppendCompactString(dst, b);
}
std::string& AppendCompactNullableBytes(std::string& dst, std::optional<std::string_view> b) {
  return AppendCompactNullableString(dst, b);
}
std::string& AppendArrayLen(std::string& dst, int32_t n) { return AppendInt32(dst, n); }
std::string& AppendCompactArrayLen(std::string& dst, int32_t n) {
  // A null array's -1 wraps to 0 in unsigned arithmetic, which is the compact null mark; a count
  // of 2 is written as 3.
  return AppendUvarint(dst, static_cast<uint32_t>(n) + 1);
}
std::string& AppendVarintString(std::string& dst, std::string_view s) {
  AppendVarint(dst, static_cast<int32_t>(s.size()));
  dst.append(s);
  return dst;
}
std::string& AppendVarintBytes(std::string& dst, std::optional<std::string_view> b) {
  if (!b) return AppendVarint(dst, -1);
  return AppendVarintString(dst, *b);
}

int UvarintLen(uint32_t u) { return kVarintBytes[std::bit_width(u)]; }
int uvarlongLen(uint64_t u) { return kVarintBytes[std::bit_width(u)]; }

std::pair<uint32_t, int> Uvarint(std::string_view in) {
  uint32_t v = 0;
  // Each byte adds 7 bits, lowest first. A count of 0 means the input ended before a byte without
  // the continuation bit.
  for (size_t i = 0; i < 5; ++i) {
    if (i >= in.size()) return {0, 0};
    uint8_t b = static_cast<uint8_t>(in[i]);
    if (i == 4) {
      // Four groups fill 28 bits, so the fifth byte has room for 4. Anything above 0x0f either
      // overflows 32 bits or announces a sixth byte.
      if (b > 0x0f) return {0, -5};
      return {v | (static_cast<uint32_t>(b) << 28), 5};
    }
    v |= static_cast<uint32_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return {v, static_cast<int>(i) + 1};
  }
  return {0, -5};  // not reached
}

std::pair<uint64_t, int> uvarlong(std::string_view in) {
  uint64_t v = 0;
  for (size_t i = 0; i < 10; ++i) {
    if (i >= in.size()) return {0, 0};
    uint8_t b = static_cast<uint8_t>(in[i]);
    if (i == 9) {
      // Nine groups fill 63 bits, so the tenth byte may add just one.
      if (b > 1) return {0, -10};
      return {v | (static_cast<uint64_t>(b) << 63), 10};
    }
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) return {v, static_cast<int>(i) + 1};
  }
  return {0, -10};  // not reached
}

std::pair<int32_t, int> Varint(std::string_view in) {
  auto [u, n] = Uvarint(in);
  // Undoes zig-zag: u = 3 gives 1 ^ 0xffffffff, which is -2. A failed decode has u = 0, so the
  // value stays 0 and n carries the failure through.
  return {static_cast<int32_t>((u >> 1) ^ (0u - (u & 1))), n};
}

std::pair<int64_t, int> Varlong(std::string_view in) {
  auto [u, n] = uvarlong(in);
  return {static_cast<int64_t>((u >> 1) ^ (uint64_t{0} - (u & 1))), n};
}

const char* Reader::Take(size_t l) {
  if (l > Src.size()) {
    Fail();
    return nullptr;
  }
  const char* p = Src.data();
  Src.remove_prefix(l);
  return p;
}

// The int64_t length holds int16 and int32 lengths as well as a compact length minus one, up to
// 4294967294, without wrapping.
std::optional<std::string_view> Reader::TakeLen(int64_t l) {
  if (l < 0 || static_cast<uint64_t>(l) > Src.size()) {
    Fail();
    return std::nullopt;
  }
  std::string_view v = Src.substr(0, static_cast<size_t>(l));
  Src.remove_prefix(static_cast<size_t>(l));
  return v;
}

bool Reader::Bool() {
  const char* p = Take(1);
  return p != nullptr && *p != 0;
}
int8_t Reader::Int8() {
  const char* p = Take(1);
  return p ? static_cast<int8_t>(*p) : 0;
}
int16_t Reader::Int16() {
  const char* p = Take(2);
  return p ? LoadBig<int16_t>(p) : 0;
}
uint16_t Reader::Uint16() {
  const char* p = Take(2);
  return p ? LoadBig<uint16_t>(p) : 0;
}
int32_t Reader::Int32() {
  const char* p = Take(4);
  return p ? LoadBig<int32_t>(p) : 0;
}
uint32_t Reader::Uint32() {
  const char* p = Take(4);
  return p ? LoadBig<uint32_t>(p) : 0;
}
int64_t Reader::Int64() {
  const char* p = Take(8);
  return p ? LoadBig<int64_t>(p) : 0;
}
double Reader::Float64() {
  const char* p = Take(8);
  return p ? std::bit_cast<double>(LoadBig<uint64_t>(p)) : 0.0;
}
std::array<uint8_t, 16> Reader::Uuid() {
  std::array<uint8_t, 16> u{};
  if (const char* p = Take(16)) std::memcpy(u.data(), p, 16);
  return u;
}

uint32_t Reader::Uvarint() {
  // The kbin:: qualifier is needed because the member of the same name hides the free function
  // here.
  auto [v, n] = kbin::Uvarint(Src);
  if (n <= 0) {
    Fail();
    return 0;
  }
  Src.remove_prefix(n);
  return v;
}
int32_t Reader::Varint() {
  auto [v, n] = kbin::Varint(Src);
  if (n <= 0) {
    Fail();
    return 0;
  }
  Src.remove_prefix(n);
  return v;
}
int64_t Reader::Varlong() {
  auto [v, n] = kbin::Varlong(Src);
  if (n <= 0) {
    Fail();
    return 0;
  }
  Src.remove_prefix(n);
  return v;
}

std::optional<std::string_view> Reader::Span(int l) { return TakeLen(l); }

std::string_view Reader::UnsafeString() { return TakeLen(Int16()).value_or(std::string_view()); }

std::string_view Reader::UnsafeCompactString() {
  uint32_t u = Uvarint();
  // Zero is the null mark, which this non-nullable form rejects; a failed Uvarint also arrives
  // here as 0.
  if (u == 0) {
    Fail();
    return {};
  }
  return TakeLen(int64_t{u} - 1).value_or(std::string_view());
}

std::optional<std::string_view> Reader::UnsafeNullableString() {
  int16_t l = Int16();
  // Any negative length counts as null, not just -1. A length beyond the input gives an empty view
  // instead, so absence here means null and Ok tells whether the read worked.
  if (l < 0) return std::nullopt;
  if (auto v = TakeLen(l)) return v;
  return std::string_view();
}
std::optional<std::string> Reader::NullableString() {
  auto v = UnsafeNullableString();
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string_view> Reader::UnsafeCompactNullableString() {
  uint32_t u = Uvarint();
  // Unlike the int16 form, an unreadable length also comes out as absent, since Uvarint returns 0
  // on failure.
  if (u == 0) return std::nullopt;
  if (auto v = TakeLen(int64_t{u} - 1)) return v;
  return std::string_view();
}
std::optional<std::string> Reader::CompactNullableString() {
  auto v = UnsafeCompactNullableString();
  if (!v) return std::nullopt;
  return std::string(*v);
}

std::optional<std::string_view> Reader::Bytes() {
  int32_t l = Int32();
  // Null reads as empty here, so an absent result means failure; lengths below -1 fail in TakeLen.
  if (l == -1) return std::string_view();
  return TakeLen(l);
}
std::optional<std::string_view> Reader::CompactBytes() {
  uint32_t u = Uvarint();
  if (u == 0) return std::string_view();
  return TakeLen(int64_t{u} - 1);
}
std::optional<std::string_view> Reader::NullableBytes() {
  int32_t l = Int32();
  // Absent can mean null or a length beyond the input; only Ok tells them apart.
  if (l < 0) return std::nullopt;
  return TakeLen(l);
}
std::optional<std::string_view> Reader::CompactNullableBytes() {
  uint32_t u = Uvarint();
  if (u == 0) return std::nullopt;
  return TakeLen(int64_t{u} - 1);
}
std::optional<std::string_view> Reader::VarintBytes() {
  int32_t l = Varint();
  if (l < 0) return std::nullopt;
  return TakeLen(l);
}

int32_t Reader::ArrayLen() {
  int32_t n = Int32();
  // Bounding the count by the bytes left stops a corrupt length from driving a huge allocation or
  // loop; it presumes at least one byte per element.
  if (n > 0 && static_cast<size_t>(n) > Src.size()) {
    Fail();
    return 0;
  }
  return n;
}
int32_t Reader::VarintArrayLen() {
  int32_t n = Varint();
  if (n > 0 && static_cast<size_t>(n) > Src.size()) {
    Fail();
    return 0;
  }
  return n;
}
int32_t Reader::CompactArrayLen() {
  uint32_t u = Uvarint();
  // A stored 0 wraps to -1, the null count. An unreadable count takes the same path, returning -1
  // with the reader marked bad.
  int32_t n = static_cast<int32_t>(u - 1);
  if (n > 0 && static_cast<size_t>(n) > Src.size()) {
    Fail();
    return 0;
  }
  return n;
}

vt::core::Error Reader::Complete() const {
  // Only the flag decides; bytes still in Src are not an error.
  if (bad_) return ErrNotEnoughData();
  return {};
}

}  // namespace zolvane::kbin
