#pragma once

// Primitive types of the Kafka wire protocol: big-endian integers, unsigned and zig-zag varints,
// and texts and byte lists in the classic, compact and record forms. Buffers are std::string used
// as byte strings; byte views are std::string_view.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pkg/core/error.h"

namespace zolvane::kbin {

// "response did not contain enough data to be valid".
const vt::core::Error& ErrNotEnoughData();

// ---- Appenders: each appends one value to dst and returns dst. ----

std::string& AppendInt8(std::string& dst, int8_t v);
std::string& AppendInt16(std::string& dst, int16_t v);
std::string& AppendInt32(std::string& dst, int32_t v);
std::string& AppendInt64(std::string& dst, int64_t v);
std::string& AppendUint16(std::string& dst, uint16_t v);
std::string& AppendUint32(std::string& dst, uint32_t v);
std::string& appendUint64(std::string& dst, uint64_t v);

std::string& AppendUvarint(std::string& dst, uint32_t u);
std::string& appendUvarlong(std::string& dst, uint64_t u);
std::string& AppendVarint(std::string& dst, int32_t i);
std::string& AppendVarlong(std::string& dst, int64_t i);

// Zig-zag varints written into a caller's buffer (room for 5 bytes, 10 for the int64 form):
// each returns the byte after the value.
char* PutVarint(char* p, int32_t i);
char* PutVarlong(char* p, int64_t i);

// Texts given to the int16 forms must be at most 32767 bytes, to the int32 and zig-zag forms at
// most 2147483647 bytes; callers keep within these widths.
std::string& AppendString(std::string& dst, std::string_view s);
std::string& AppendNullableString(std::string& dst, std::optional<std::string_view> s);
std::string& AppendCompactString(std::string& dst, std::string_view s);
std::string& AppendCompactNullableString(std::string& dst, std::optional<std::string_view> s);
std::string& AppendBytes(std::string& dst, std::string_view b);
std::string& AppendNullableBytes(std::string& dst, std::optional<std::string_view> b);
std::string& AppendCompactBytes(std::string& dst, std::string_view b);
std::string& AppendCompactNullableBytes(std::string& dst, std::optional<std::string_view> b);
std::string& AppendArrayLen(std::string& dst, int32_t n);
std::string& AppendCompactArrayLen(std::string& dst, int32_t n);
std::string& AppendVarintString(std::string& dst, std::string_view s);
std::string& AppendVarintBytes(std::string& dst, std::optional<std::string_view> b);

// ---- Sizes of encodings. ----

int UvarintLen(uint32_t u);
int uvarlongLen(uint64_t u);
inline uint32_t ZigZag32(int32_t i) {
  return (static_cast<uint32_t>(i) << 1) ^ static_cast<uint32_t>(i >> 31);
}
inline uint64_t ZigZag64(int64_t i) {
  return (static_cast<uint64_t>(i) << 1) ^ static_cast<uint64_t>(i >> 63);
}
inline int VarintLen(int32_t i) { return UvarintLen(ZigZag32(i)); }
inline int VarlongLen(int64_t i) { return uvarlongLen(ZigZag64(i)); }

// ---- Decoders of a raw span. n is the byte count used; 0 when the input ends too early, -5
// (-10) for a varint that is too long or overflows. The value is 0 on failure. ----

std::pair<uint32_t, int> Uvarint(std::string_view in);
std::pair<uint64_t, int> uvarlong(std::string_view in);
std::pair<int32_t, int> Varint(std::string_view in);
std::pair<int64_t, int> Varlong(std::string_view in);
// A text view of the bytes, without copying.
inline std::string_view UnsafeString(std::string_view b) { return b; }

// Takes values off the front of Src. The first read that cannot be satisfied marks the reader bad
// and drops the rest of the input, so every later read fails too; decode a whole message, then
// ask Complete once. Views handed out (Unsafe*, Span and byte lists) point into the input.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view src) : Src(src) {}

  std::string_view Src;

  bool Bool();
  int8_t Int8();
  int16_t Int16();
  uint16_t Uint16();
  int32_t Int32();
  uint32_t Uint32();
  int64_t Int64();
  double Float64();
  std::array<uint8_t, 16> Uuid();
  uint32_t Uvarint();
  int32_t Varint();
  int64_t Varlong();

  // The next l bytes as a view; absent when l < 0 or l exceeds what is left.
  std::optional<std::string_view> Span(int l);

  std::string_view UnsafeString();
  std::string String() { return std::string(UnsafeString()); }
  std::string_view UnsafeCompactString();
  std::string CompactString() { return std::string(UnsafeCompactString()); }
  std::optional<std::string_view> UnsafeNullableString();
  std::optional<std::string> NullableString();
  std::optional<std::string_view> UnsafeCompactNullableString();
  std::optional<std::string> CompactNullableString();
  std::optional<std::string_view> Bytes();
  std::optional<std::string_view> CompactBytes();
  std::optional<std::string_view> NullableBytes();
  std::optional<std::string_view> CompactNullableBytes();
  std::optional<std::string_view> VarintBytes();
  std::string_view UnsafeVarintString() { return VarintBytes().value_or(std::string_view()); }
  std::string VarintString() { return std::string(UnsafeVarintString()); }

  // Counts; negative counts (-1 for a null array) are returned as they are, a positive count may
  // not exceed the bytes left.
  int32_t ArrayLen();
  int32_t VarintArrayLen();
  int32_t CompactArrayLen();

  vt::core::Error Complete() const;
  bool Ok() const { return !bad_; }

 private:
  void Fail() {
    bad_ = true;
    Src = {};
  }
  // The bytes [0, l) of Src, advancing past them; nullptr (and bad) when fewer remain.
  const char* Take(size_t l);
  // Reads a text of length l already read; absent on failure.
  std::optional<std::string_view> TakeLen(int64_t l);

  bool bad_ = false;
};

}  // namespace zolvane::kbin
