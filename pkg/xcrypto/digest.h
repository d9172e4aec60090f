#pragma once

// Digests and HMACs on OpenSSL, and the encodings that request signatures use.

#include <string>
#include <string_view>

#include "pkg/core/result.h"
#include "pkg/core/timefmt.h"

namespace vt::xcrypto {

// The raw 32-byte SHA-256 digest.
std::string SHA256Digest(std::string_view data);
// The raw HMAC-SHA256 of data under key.
std::string HMACSHA256(std::string_view key, std::string_view data);
// The raw 20-byte HMAC-SHA1 of data under key (OAuth 1 signatures).
std::string HMACSHA1(std::string_view key, std::string_view data);
// Lower-case hex, two digits a byte.
std::string HexEncode(std::string_view raw);
// HexEncode of the SHA-256 digest.
std::string HexSHA256(std::string_view data);
// Standard base64 with padding.
std::string Base64Encode(std::string_view raw);
core::Result<std::string> Base64Decode(std::string_view text);
// RFC 3986 escaping: unreserved characters stay; with keep_slash, "/" stays too.
std::string URIEncode(std::string_view s, bool keep_slash);
// Query escaping as form values take it: unreserved characters stay, a blank becomes "+", every
// other byte %XX with upper-case digits.
std::string QueryEscape(std::string_view s);
// The UTC time in the basic ISO 8601 form signatures carry: "20150830T123600Z".
std::string BasicISO8601(core::WallTime t);

}  // namespace vt::xcrypto
