#pragma once

#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace vt::blob {

// The raw 16-byte MD5 digest.
std::string MD5Digest(std::string_view data);

// Standard base64 with padding.
std::string Base64Encode(std::string_view raw);
core::Result<std::string> Base64Decode(std::string_view text);

// The raw HMAC-SHA256 of data under key.
std::string HMACSHA256(std::string_view key, std::string_view data);
// The raw 32-byte SHA-256 digest.
std::string SHA256Digest(std::string_view data);

}  // namespace vt::blob
