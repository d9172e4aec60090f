/*
 * Decodes, encodes, checks and repairs UTF-8, and tells whether a character is printable.
 * DecodeRune is the base: validation and repair both step through the text by the length it
 * returns, and treat a negative rune as one bad byte. Runs of ASCII skip the decoder.
 */
#include "pkg/core/utf8.h"

#include <algorithm>
#include <cstring>
#include <iterator>

namespace vt::core {
namespace {

// Both ends belong to the range.
struct RuneRange {
  char32_t lo, hi;
};

// IsPrint does a binary search here, so the ranges must be ascending and must not overlap.
constexpr RuneRange kPrintable[] = {
#include "unicode_print_table.inc"
};

// Gives the six payload bits of a continuation byte, or -1 when it is another kind of byte or past
// the end, so DecodeRune needs no length checks of its own.
int Continuation(std::string_view s, size_t at) {
  if (at >= s.size()) return -1;
  const auto b = static_cast<unsigned char>(s[at]);
  return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
}

}  // namespace

// i must be inside s. Malformed input gives rune -1 with length 1, so a caller always moves
// forward.
DecodedRune DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  // C0 and C1 are left out because they could only begin overlong forms of ASCII. C3 A9 gives (3
  // << 6) | 0x29 = 0xE9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    const int c1 = Continuation(s, i + 1);
    if (c1 < 0) return {-1, 1};
    return {((b0 & 0x1F) << 6) | c1, 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    const int c1 = Continuation(s, i + 1);
    const int c2 = c1 < 0 ? -1 : Continuation(s, i + 2);
    if (c2 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x0F) << 12) | (c1 << 6) | c2;
    // Refuses values that fit in two bytes, and the surrogates, which UTF-8 does not allow.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {-1, 1};
    return {r, 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const int c1 = Continuation(s, i + 1);
    const int c2 = c1 < 0 ? -1 : Continuation(s, i + 2);
    const int c3 = c2 < 0 ? -1 : Continuation(s, i + 3);
    if (c3 < 0) return {-1, 1};
    const int32_t r = ((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3;
    if (r < 0x10000 || r > 0x10FFFF) return {-1, 1};
    return {r, 4};
  }
  return {-1, 1};
}

// r is not checked, so the caller must pass a valid code point.
void AppendRune(std::string* out, char32_t r) {
  if (r < 0x80) {
    out->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (r >> 6)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (r >> 12)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (r >> 18)));
    out->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

namespace {

// The length of the leading ASCII run of s, eight bytes at a time.
size_t AsciiPrefix(std::string_view s) {
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    // The mask tests the top bit of all eight bytes at once, whatever the byte order; the byte
    // loop then finds the exact end.
    if ((w & 0x8080808080808080ULL) != 0) break;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  size_t i = AsciiPrefix(s);
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i += AsciiPrefix(s.substr(i));
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune < 0) return false;
    i += d.len;
  }
  return true;
}

void AppendValidUTF8(std::string* out, std::string_view s) {
  // start marks the first byte not yet copied. Valid text is appended in whole runs, and each bad
  // byte becomes one replacement character.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const DecodedRune d = DecodeRune(s, i);
    if (d.rune >= 0) {
      i += d.len;
      continue;
    }
    out->append(s.substr(start, i - start));
    AppendRune(out, kReplacementRune);
    ++i;
    start = i;
  }
  out->append(s.substr(start));
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendValidUTF8(&out, s);
  return out;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto* end = std::end(kPrintable);
  // Finds the first range that starts above r, so only the one before it can contain r. If there
  // is none before it, r lies below the whole table.
  const auto* it = std::upper_bound(std::begin(kPrintable), end, r,
                                    [](char32_t v, const RuneRange& g) { return v < g.lo; });
  if (it == std::begin(kPrintable)) return false;
  --it;
  return r <= it->hi;
}

}  // namespace vt::core
