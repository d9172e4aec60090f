#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::protostream {

// Protocol Buffers wire types.
enum WireType : uint8_t {
  kVarint = 0,
  kFixed64 = 1,
  kBytes = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kFixed32 = 5,
};

inline constexpr size_t kMaxVarintLen = 10;

inline size_t VarintSize(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) {
    v >>= 7;
    ++n;
  }
  return n;
}

// Writes v at p (which has room for kMaxVarintLen bytes); returns the bytes written.
inline size_t PutVarint(char* p, uint64_t v) {
  size_t n = 0;
  while (v >= 0x80) {
    p[n++] = static_cast<char>(v | 0x80);
    v >>= 7;
  }
  p[n++] = static_cast<char>(v);
  return n;
}

inline void AppendVarint(std::string& s, uint64_t v) {
  char tmp[kMaxVarintLen];
  s.append(tmp, PutVarint(tmp, v));
}
inline void AppendTag(std::string& s, uint32_t field, WireType wt) {
  AppendVarint(s, (uint64_t{field} << 3) | wt);
}
inline void AppendBytesField(std::string& s, uint32_t field, std::string_view b) {
  AppendTag(s, field, kBytes);
  AppendVarint(s, b.size());
  s.append(b);
}
inline void AppendVarintField(std::string& s, uint32_t field, uint64_t v) {
  AppendTag(s, field, kVarint);
  AppendVarint(s, v);
}

// A cursor over encoded protobuf fields; every read checks the bounds of the view. Views it
// returns point into the viewed bytes.
class WireReader {
 public:
  WireReader() = default;
  explicit WireReader(std::string_view data) : p_(data.data()), end_(data.data() + data.size()) {}

  bool Done() const { return p_ >= end_; }
  size_t Remaining() const { return static_cast<size_t>(end_ - p_); }
  std::string_view Rest() const { return {p_, Remaining()}; }

  // False on a truncated varint, one longer than 10 bytes, or one that overflows 64 bits.
  bool ReadVarint(uint64_t& v) {
    v = 0;
    for (size_t i = 0; i < kMaxVarintLen; ++i) {
      if (p_ >= end_) return false;
      uint8_t b = static_cast<uint8_t>(*p_++);
      if (i == 9 && b > 1) return false;
      v |= uint64_t{b & 0x7fu} << (7 * i);
      if (b < 0x80) return true;
    }
    return false;
  }
  // Reads a tag; false on a malformed one (field number 0 or an unknown wire type).
  bool ReadTag(uint32_t& field, WireType& wt) {
    uint64_t t;
    if (!ReadVarint(t)) return false;
    field = static_cast<uint32_t>(t >> 3);
    wt = static_cast<WireType>(t & 7);
    return field != 0 && (t >> 3) <= 0x1fffffff && wt != 6 && wt != 7;
  }
  bool ReadBytes(std::string_view& b) {
    uint64_t n;
    if (!ReadVarint(n) || n > Remaining()) return false;
    b = std::string_view(p_, static_cast<size_t>(n));
    p_ += n;
    return true;
  }
  bool Skip(size_t n) {
    if (n > Remaining()) return false;
    p_ += n;
    return true;
  }
  // Skips the value of a field of the given wire type. Groups are refused: no message of
  // ours has them.
  bool SkipValue(WireType wt) {
    uint64_t v;
    std::string_view b;
    switch (wt) {
      case kVarint:
        return ReadVarint(v);
      case kFixed64:
        return Skip(8);
      case kBytes:
        return ReadBytes(b);
      case kFixed32:
        return Skip(4);
      default:
        return false;
    }
  }

 private:
  const char* p_ = nullptr;
  const char* end_ = nullptr;
};

}  // namespace vt::protostream
