#pragma once

// The JSON codec of values.
//
// Reading builds values directly from the parser's events, with no intermediate document:
//   - objects become objects (a key given twice keeps its last value), arrays arrays, strings
//     strings, true/false bools, null null;
//   - numbers become number text (the digits exactly as written, with their reading made once)
//     when use_number is set, else float64s (a number too large for a float64 is an error);
//   - bytes that are not valid UTF-8 inside strings become U+FFFD;
//   - nesting deeper than max_depth is an error;
//   - the input holds one document, optionally followed by whitespace. When a second valid
//     document follows, the error is "message contains multiple valid documents"; when text that
//     is not JSON follows, it is the parser's error for that text.
//
// Writing:
//   - compact unless an indent is given, object keys in byte order (as objects keep them);
//   - number text verbatim; float64s in their shortest round-trip digits, plain for
//     1e-6 <= |x| < 1e21 and otherwise in exponent form (1e+21, 1e-7); 7.0 is written 7;
//   - bytes as padded base64 strings; timestamps as RFC 3339 strings with up to nine fraction
//     digits;
//   - in strings: '"' and '\' escaped, control characters as \b \f \n \r \t or \u00XX, U+2028
//     and U+2029 as \u2028 and \u2029, bytes that are not valid UTF-8 as U+FFFD; '<', '>' and
//     '&' as \u003c, \u003e and \u0026 when escape_html is set;
//   - NaN and infinite floats, timestamps outside the years 0-9999 and the kinds JSON has no
//     form for (delete, nothing, query, opaque) are errors.

#include <cstddef>
#include <string>
#include <string_view>

#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::value {

inline constexpr size_t kMaxJSONDepth = 10'000;

struct DecodeOptions {
  bool use_number = true;
  size_t max_depth = kMaxJSONDepth;
};

struct EncodeOptions {
  bool escape_html = false;
  // When not empty, every element goes on its own line, led by `prefix` and by `indent` once per
  // level of nesting, and a colon is followed by a space.
  std::string indent;
  std::string prefix;
};

inline constexpr std::string_view kMultipleDocuments = "message contains multiple valid documents";

vt::core::Result<Value> DecodeJSON(std::string_view text, const DecodeOptions& opts = {});
// The same reading of a shared buffer, where the arrays and objects inside the document's top
// level are deferred (see value.h): the whole text is checked now, but each of them builds its
// elements only when first used, from a slice of `text` that it keeps alive until then. Strings
// without escapes are slices of `text` as well, so they too keep the buffer alive.
vt::core::Result<Value> DecodeJSON(const Bytes& text, const DecodeOptions& opts = {});

vt::core::Result<std::string> EncodeJSON(const Value& v, const EncodeOptions& opts = {});
// Appends the encoding to *out; on an error *out holds a partial encoding the caller discards.
vt::core::Error AppendJSON(std::string* out, const Value& v, const EncodeOptions& opts = {});

}  // namespace morva::value
