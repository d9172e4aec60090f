#pragma once

// Environment files: lines of KEY=value assignments, blank lines and comments.
//
//   #settings
//   A=1
//   B = "two words"  # note
//   C=
//
// A value is a triple-quoted string (raw), a double-quoted string (decoded) or a bare run of
// characters other than "#", space and line feed; it may be left out. Keys are runs of
// characters other than "=", space, line feed and "#". A later assignment of a key wins.

#include <map>
#include <string>
#include <string_view>

#include "morva/internal/tarquish/parser/combinators.h"
#include "pkg/core/result.h"

namespace morva::tarquish::parser {

using EnvMap = std::map<std::string, std::string>;

// Parses as much of the text as forms lines separated by line breaks and stops, successfully,
// after the last line that no separator follows: the text left there is the Remaining input
// ("  FOO=bar" gives an empty map with FOO=bar left over). A line that no form accepts fails
// with "expected Environment variable assignment".
Result<EnvMap> dotEnvParser(const text::Runes& in);

// The whole text as an environment file: unread input left by dotEnvParser is an error too. A
// failure's text is positioned ("line 1 char 3: expected line break"); its payload is the parse
// Error record.
vt::core::Result<EnvMap> ParseEnvFile(std::string_view text);

}  // namespace morva::tarquish::parser
