#pragma once

// The predicates of the "format" keyword. Five formats are enforced; every other name, the
// well-known ipv4, ipv6 and hostname included, is refused when the schema is compiled, so that
// no schema carries a format that is silently ignored.

#include <string_view>

#include "pkg/core/result.h"

namespace vt::schemaregistry::jsonschemavalidator {

using FormatPredicate = bool (*)(std::string_view text);

// "date-time", "date", "uuid", "email" and "uri" (names compared exactly); anything else fails
// with "Unsupported: ...".
core::Result<FormatPredicate> compileFormat(std::string_view name);

// RFC 3339 date-time, upper-cased first (so "t" and "z" pass); the hour may have one digit.
bool isValidDateTime(std::string_view text);
// RFC 3339 full-date.
bool isValidDate(std::string_view text);
// Hexadecimal digits of either case in groups of 8, 4, 4, 4 and 12.
bool isValidUUID(std::string_view text);
// One RFC 5322 address (UTF-8 allowed), possibly with a display name or in a group of one.
bool isValidEmail(std::string_view text);
// An RFC 3986 URI with a scheme.
bool isValidURI(std::string_view text);

}  // namespace vt::schemaregistry::jsonschemavalidator
