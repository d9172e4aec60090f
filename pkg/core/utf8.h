#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vt::core {

// The replacement character U+FFFD, written for bytes that are not valid UTF-8.
inline constexpr char32_t kReplacementRune = 0xFFFD;

// One decoded UTF-8 sequence: the code point and the number of bytes it took. An invalid
// sequence (a stray continuation byte, a truncated or overlong form, a surrogate, a value above
// U+10FFFF) decodes as rune -1 with length 1, so that a caller replacing it moves one byte on.
struct DecodedRune {
  int32_t rune;
  size_t len;
};

// Decodes the sequence that starts at s[i]; i must be below s.size().
DecodedRune DecodeRune(std::string_view s, size_t i);

// Appends the UTF-8 form of r, which must be a valid code point (not a surrogate).
void AppendRune(std::string* out, char32_t r);

// Whether s is valid UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool IsValidUTF8(std::string_view s);
// s with every invalid sequence (each byte DecodeRune rejects) replaced by U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Appends s to *out with every invalid sequence replaced by U+FFFD.
void AppendValidUTF8(std::string* out, std::string_view s);

// Letters, marks, numbers, punctuation, symbols and the ASCII space: what prints as itself in a
// quoted literal.
bool IsPrint(char32_t r);

}  // namespace vt::core
