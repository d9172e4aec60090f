#pragma once

// The text forms of a UUID that a string of logical type uuid may hold.

#include <string_view>

#include "pkg/core/error.h"

namespace vt::schemaregistry::utils {

// Accepts, by length: 36 the canonical form (hyphens at 8, 13, 18 and 23, hexadecimal digits of
// either case elsewhere); 45 "urn:uuid:" (any case) and the canonical form; 38 any byte, the
// canonical form, any byte; 32 hexadecimal digits. Only validity matters to callers.
core::Error ParseUuidBytes(std::string_view b);

// The canonical form alone: 36 characters, hyphens at 8, 13, 18 and 23.
bool IsCanonicalUuid(std::string_view b);

}  // namespace vt::schemaregistry::utils
