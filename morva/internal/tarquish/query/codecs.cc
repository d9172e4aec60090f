/*
 * Turns bytes into base64, hex, Ascii85 and Z85 text and back, and computes CRC-32 and FNV-1 sums
 * over bytes. Base64, percent-decoding and two of the CRC variants are delegated to libraries,
 * while the rest is worked out here. The hand-written decoders build their output as they read and
 * return an Error at the first byte they reject, so a caller gets no partial result. Calls share
 * nothing but constant lookup tables, built on first use.
 */
#include "morva/internal/tarquish/query/codecs.h"

#include <zlib.h>

#include <array>
#include <vector>

#include "absl/strings/escaping.h"
#include "pkg/core/base64.h"
#include "pkg/core/sprintf.h"
#include "pkg/crc32c/crc32c.h"
#include "pkg/xhttp/url.h"

namespace morva::tarquish::query::codecs {

using vt::core::Error;
using vt::core::Result;
using vt::core::Sprintf;

namespace {

// A character's position is its digit, so '0' is 0, 'a' is 10, 'A' is 36 and '#' is 84. EncodeZ85
// indexes this string and DecodeZ85 inverts it, so reordering it changes both.
constexpr std::string_view kZ85Alphabet =
    "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.-:+=^!/*?&<>()[]{}@%$#";

// Reverse table of an alphabet: the digit of each byte, or -1.
std::array<int8_t, 256> Reverse(std::string_view alphabet) {
  std::array<int8_t, 256> t;
  // Zero is a real digit, so absent bytes need a negative mark.
  t.fill(-1);
  for (size_t i = 0; i < alphabet.size(); ++i) {
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<int8_t>(i);
  }
  return t;
}

}  // namespace

std::string EncodeBase64(std::string_view in, Base64 form) {
  // Only kStd selects the standard alphabet, and only kRawURL turns the last flag off.
  // DecodeBase64 repeats this mapping, so the two must change together.
  return vt::core::Base64Encode(
      in, form == Base64::kStd ? vt::core::Base64Alphabet::kStd : vt::core::Base64Alphabet::kURL,
      form != Base64::kRawURL);
}

Result<std::string> DecodeBase64(std::string_view in, Base64 form) {
  return vt::core::Base64Decode(
      in, form == Base64::kStd ? vt::core::Base64Alphabet::kStd : vt::core::Base64Alphabet::kURL,
      form != Base64::kRawURL, /*skip_line_breaks=*/true);
}

std::string EncodeHex(std::string_view in) {
  return absl::BytesToHexString(absl::string_view(in.data(), in.size()));
}

Result<std::string> DecodeHex(std::string_view in) {
  auto digit = [](unsigned char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(in.size() / 2);
  size_t i = 0;
  // Comparing i + 1 avoids size() - 1, which would wrap round on empty input.
  for (; i + 1 < in.size(); i += 2) {
    int hi = digit(static_cast<unsigned char>(in[i]));
    int lo = digit(static_cast<unsigned char>(in[i + 1]));
    if (hi < 0) return Error("hex: invalid byte: " + FormatCodePoint(static_cast<uint8_t>(in[i])));
    if (lo < 0) {
      return Error("hex: invalid byte: " + FormatCodePoint(static_cast<uint8_t>(in[i + 1])));
    }
    out += static_cast<char>(hi << 4 | lo);
  }
  // A leftover character is checked before the length is blamed: "abg" reports the byte 'g', "abc"
  // reports odd length.
  if (i < in.size()) {
    if (digit(static_cast<unsigned char>(in[i])) < 0) {
      return Error("hex: invalid byte: " + FormatCodePoint(static_cast<uint8_t>(in[i])));
    }
    return Error("hex: odd length hex string");
  }
  return out;
}

std::string EncodeAscii85(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 3) / 4 * 5);
  for (size_t i = 0; i < in.size(); i += 4) {
    const size_t n = std::min<size_t>(4, in.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) {
      v = v << 8 | (k < n ? static_cast<uint8_t>(in[i + k]) : 0);
    }
    // Only a full group of zeros shrinks to 'z'. A short one is written out, since 'z' always
    // decodes to four bytes: a single zero byte becomes "!!".
    if (v == 0 && n == 4) {
      out += 'z';
      continue;
    }
    char digits[5];
    // Division yields the lowest digit first, so the group is filled from its end.
    for (int k = 4; k >= 0; --k) {
      digits[k] = static_cast<char>('!' + v % 85);
      v /= 85;
    }
    // n bytes need n + 1 digits: "A" is padded to 0x41000000, whose first digits are 20 and 75,
    // giving "5l".
    out.append(digits, n + 1);
  }
  return out;
}

Result<std::string> DecodeAscii85(std::string_view in) {
  std::string out;
  out.reserve(in.size() / 5 * 4 + 4);
  uint32_t v = 0;
  int n = 0;
  size_t last = 0;
  for (size_t i = 0; i < in.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(in[i]);
    if (c <= ' ' || c == 0x7f) continue;
    // Inside a group 'z' is not accepted here and fails the range check below, being above 'u'.
    if (c == 'z' && n == 0) {
      out.append(4, '\0');
      continue;
    }
    if (c < '!' || c > 'u') return Error(Sprintf("illegal ascii85 data at input byte %v", i));
    v = v * 85 + (c - '!');
    // Kept so that the error for a lone final digit points at that digit, not at whitespace after
    // it.
    last = i;
    if (++n == 5) {
      out += static_cast<char>(v >> 24);
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8);
      out += static_cast<char>(v);
      v = 0;
      n = 0;
    }
  }
  // One base-85 digit cannot carry a whole byte.
  if (n == 1) return Error(Sprintf("illegal ascii85 data at input byte %v", last));
  if (n > 1) {
    // A short group is padded with the highest digit; it gives one byte less than its digits.
    for (int k = n; k < 5; ++k) v = v * 85 + 84;
    // "5l" padded with two... three 84s gives 1090685999, whose top byte is 65, so "A" comes back.
    for (int k = 0; k < n - 1; ++k) out += static_cast<char>(v >> (24 - 8 * k));
  }
  return out;
}

Result<std::string> EncodeZ85(std::string_view in) {
  if (in.size() % 4 != 0) return Error("z85: wrongly aligned input data");
  std::string out;
  out.reserve(in.size() / 4 * 5);
  for (size_t i = 0; i < in.size(); i += 4) {
    // Going through uint8_t first keeps bytes of 0x80 and above from being sign-extended over
    // their neighbours.
    uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 24 |
                 static_cast<uint32_t>(static_cast<uint8_t>(in[i + 1])) << 16 |
                 static_cast<uint32_t>(static_cast<uint8_t>(in[i + 2])) << 8 |
                 static_cast<uint8_t>(in[i + 3]);
    char digits[5];
    for (int k = 4; k >= 0; --k) {
      digits[k] = kZ85Alphabet[v % 85];
      v /= 85;
    }
    out.append(digits, 5);
  }
  return out;
}

Result<std::string> DecodeZ85(std::string_view in) {
  static const std::array<int8_t, 256> rev = Reverse(kZ85Alphabet);
  if (in.size() % 5 != 0) return Error("z85: wrongly aligned input data");
  std::string out;
  out.reserve(in.size() / 5 * 4);
  for (size_t i = 0; i < in.size(); i += 5) {
    uint32_t v = 0;  // wraps like the reference decoder: no overflow check
    for (size_t k = 0; k < 5; ++k) {
      const unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (rev[c] < 0) return Error("z85: invalid input byte: " + FormatCodePoint(c));
      v = v * 85 + static_cast<uint32_t>(rev[c]);
    }
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
  }
  return out;
}

std::string FormatCodePoint(uint32_t cp) {
  std::string out = Sprintf("U+%04X", cp);
  const bool printable = (cp >= 0x20 && cp < 0x7f) || (cp > 0xa0 && cp <= 0xff && cp != 0xad);
  if (!printable) return out;
  out += " '";
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else {
    // Code points quoted here end at 0xff, so two UTF-8 bytes suffice: 0xe9 becomes 0xc3 0xa9.
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
  out += '\'';
  return out;
}

namespace {

// The reflected table of a CRC-32 polynomial.
std::array<uint32_t, 256> CRCTableOf(uint32_t poly) {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // Bits leave from the low end, so poly must be given in bit-reversed form.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ poly : c >> 1;
    t[i] = c;
  }
  return t;
}

}  // namespace

uint32_t CRC32(std::string_view in, CRCTable table) {
  switch (table) {
    case CRCTable::kIEEE: {
      // zlib takes lengths as uInt, so long inputs go in pieces.
      uLong crc = crc32(0L, Z_NULL, 0);
      for (size_t at = 0; at < in.size();) {
        const size_t n = std::min<size_t>(in.size() - at, 1u << 30);
        // Passing the running crc back in makes the pieces count as one input.
        crc = crc32(crc, reinterpret_cast<const Bytef*>(in.data() + at), static_cast<uInt>(n));
        at += n;
      }
      return static_cast<uint32_t>(crc);
    }
    case CRCTable::kCastagnoli:
      return vt::crc32c::Value(in);
    case CRCTable::kKoopman: {
      static const std::array<uint32_t, 256> t = CRCTableOf(0xEB31D82E);
      uint32_t c = 0xFFFFFFFF;
      for (unsigned char b : in) c = t[(c ^ b) & 0xff] ^ (c >> 8);
      // The all-ones start makes leading zero bytes count, and with this final inversion empty
      // input gives 0.
      return c ^ 0xFFFFFFFF;
    }
  }
  return 0;
}

uint32_t FNV1_32(std::string_view in) {
  uint32_t h = 2166136261u;
  for (unsigned char b : in) {
    // Multiplying before the XOR is what makes this FNV-1; the other order is FNV-1a and gives
    // different sums. Empty input returns the starting value.
    h *= 16777619u;
    h ^= b;
  }
  return h;
}

vt::core::Result<std::string> QueryUnescape(std::string_view s) {
  return vt::xhttp::PercentDecodeStrict(s, true);
}

}  // namespace morva::tarquish::query::codecs
