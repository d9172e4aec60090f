#pragma once

// The token parsers of the mapping language: single characters, blank space, line breaks and
// comments, literals, names, the markers of interpolated strings, the import clause, target
// paths, operator symbols and the reference patterns. They are read-only and shared by every
// parse on every thread.
//
// A name run is one or more of a-z, A-Z, 0-9 and "_" (a name may begin with a digit). Where it
// is missing it expects "range(a - z)", "range(A - Z)", "range(0 - 9)" and "_", unless a parser
// below names its own expectation.

#include <any>
#include <string>
#include <vector>

#include "morva/internal/tarquish/parser/combinators.h"
#include "morva/internal/tarquish/parser/lexer.h"

namespace morva::tarquish::parser {

inline const Char charBracketOpen{U'('};
inline const Char charBracketClose{U')'};
inline const Char charSquigOpen{U'{'};
inline const Char charSquigClose{U'}'};
inline const Char charSquareOpen{U'['};
inline const Char charSquareClose{U']'};
inline const Char charDot{U'.'};
inline const Char charUnderscore{U'_'};
inline const Char charMinus{U'-'};
inline const Char charEquals{U'='};
inline const Char charComma{U','};
inline const Char charColon{U':'};
inline const Char charDollar{U'$'};
inline const Char charHash{U'#'};

// One or more spaces or tabs; expected "whitespace".
Result<std::string> SpacesAndTabs(const text::Runes& in);
// An optional "-", digits, optionally "." and digits: an int64_t, or a double when it has a
// fraction (a negative zero stays negative). Expected "number" at the start or right after the
// "-". Out of range: fatal at the start, "failed to parse '<digits>' as integer: value out of
// range" (or "as float").
Result<std::any> Number(const text::Runes& in);
// "true" or "false"; expected "boolean". Nothing is required after the word.
Result<bool> Boolean(const text::Runes& in);
// "null"; the payload is always the empty value.
Result<std::any> Null(const text::Runes& in);
// One or more of a-z, 0-9 and "_"; expected "snake-case".
Result<std::string> SnakeCase(const text::Runes& in);
// An optional carriage return and a line feed; expected "line break" (after a carriage return
// that no line feed follows, the failure lies right after it).
Result<std::string> Newline(const text::Runes& in);
// "#", the rest of the line and its line break, as written.
Result<std::string> Comment(const text::Runes& in);
// A comment or a line break; expected "line break".
Result<std::string> NewlineAllowComment(const text::Runes& in);
// Any run, possibly empty, of spaces, tabs, line breaks and comments; never fails.
Result<std::string> DiscardedWhitespaceNewlineComments(const text::Runes& in);

Result<std::string> interpStart(const text::Runes& in);            // "${!"
Result<std::string> interpEscapedStart(const text::Runes& in);     // "${{!"
Result<std::string> interpEscapedEnd(const text::Runes& in);       // "}}"
Result<std::string> untilInterpEscapedEnd(const text::Runes& in);  // the text before "}}"

Result<std::string> varNameParser(const text::Runes& in);
// "import", spaces or tabs and a quoted path; the payload is the decoded path. After the blank
// space anything but a quoted string is fatal: "required", expected "filepath".
Result<std::string> importParserComb(const text::Runes& in);
Result<std::string> nameLiteralParser(const text::Runes& in);
Result<std::string> pathLiteralSegmentParser(const text::Runes& in);

using PathSegments = DelimitedResult<std::string, std::string>;
// A dotted target path: the first segment (a name run; expected "assignment"), then, taken whole
// or not at all, "." and segments (quoted or names; expected "target path") separated by ".".
// The payload holds the first segment's text and a PathSegments of the further ones.
Result<std::vector<std::any>> pathParserPattern(const text::Runes& in);
// One of + - / * % && || == != >= <= > < |, tried in that order.
Result<std::string> arithmeticOpPattern(const text::Runes& in);
// A name run; expected "context name".
Result<std::string> contextNameParser(const text::Runes& in);
// A name run or a quoted path segment; expected "field path".
Result<std::string> fieldReferencePattern(const text::Runes& in);
// "$" and a name run; expected "variable path". The payload is the two texts.
Result<std::vector<std::string>> variableReferencePattern(const text::Runes& in);
// "@" and, optionally, a name run or a quoted string (decoded, dots kept); expected
// "metadata path". The payload is "@" and the key (empty when neither follows).
Result<std::vector<std::string>> metadataReferencePattern(const text::Runes& in);
// A name run; expected "field path".
Result<std::string> fieldReferenceRootPattern(const text::Runes& in);

// A quoted string read as one segment of a dotted path: its text with "~" written "~0" and then
// "." written "~1". Failures of the quoted string come back unchanged.
Result<std::string> quotedPathLiteralSegmentParser(const text::Runes& in);
Result<std::string> quotedPathSegmentParser(const text::Runes& in);

}  // namespace morva::tarquish::parser
