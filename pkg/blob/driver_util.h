#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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

// Runs part(0) … part(parts - 1), up to `concurrency` at once on the calling thread and threads
// started for the call (fewer when the system refuses more); once a part has failed no further
// part starts. The failed parts' errors, joined.
core::Error RunParts(size_t parts, int64_t concurrency,
                     const std::function<core::Error(size_t)>& part);

}  // namespace vt::blob
