#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace vt::ids {

using UUID = std::array<uint8_t, 16>;

// The canonical lower-case text, 8-4-4-4-12.
std::string FormatUUID(const UUID& u);
// A UUID from exactly 16 bytes; else "invalid UUID (got %d bytes)".
core::Result<UUID> UUIDFromBytes(std::span<const uint8_t> bytes);
// Parses the canonical form and the other standard texts: "urn:uuid:" + canonical, canonical in
// braces, and 32 hexadecimal digits without dashes. Either case of hexadecimal digits.
core::Result<UUID> ParseUUID(std::string_view text);
// A random (version 4, RFC 4122 variant) UUID from the system's cryptographic random source; the
// process stops when that source fails.
UUID NewRandomUUID();
// Its canonical text.
std::string NewRandomUUIDString();

}  // namespace vt::ids
