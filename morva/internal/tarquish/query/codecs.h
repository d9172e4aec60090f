#pragma once

// Byte-to-text codecs and checksums of the encoding built-ins: RFC 4648 base64 in its standard,
// URL-safe and unpadded URL-safe forms, hexadecimal, Ascii85 (without delimiters), Z85 (ZeroMQ
// RFC 32), CRC-32 with the IEEE, Castagnoli and Koopman polynomials, and 32-bit FNV-1.

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace morva::tarquish::query::codecs {

enum class Base64 { kStd, kURL, kRawURL };
std::string EncodeBase64(std::string_view in, Base64 form);
// Line feeds and carriage returns are skipped anywhere; the padded forms need their padding and
// the unpadded one refuses it. Errors name the offset of the offending input byte.
vt::core::Result<std::string> DecodeBase64(std::string_view in, Base64 form);

std::string EncodeHex(std::string_view in);
vt::core::Result<std::string> DecodeHex(std::string_view in);

std::string EncodeAscii85(std::string_view in);
// Blanks and control characters are skipped.
vt::core::Result<std::string> DecodeAscii85(std::string_view in);

// Input lengths must be multiples of 4 (encoding) and 5 (decoding).
vt::core::Result<std::string> EncodeZ85(std::string_view in);
vt::core::Result<std::string> DecodeZ85(std::string_view in);

// %#U of a code point: "U+0067 'g'", the quoted character only when it is printable.
std::string FormatCodePoint(uint32_t cp);

enum class CRCTable { kIEEE, kCastagnoli, kKoopman };
uint32_t CRC32(std::string_view in, CRCTable table);

uint32_t FNV1_32(std::string_view in);

// A query-string component unescaped: "+" is a space, "%" and two hexadecimal digits that byte;
// a malformed escape fails with `invalid URL escape "%zz"`.
vt::core::Result<std::string> QueryUnescape(std::string_view s);

}  // namespace morva::tarquish::query::codecs
