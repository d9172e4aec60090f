#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pkg/core/result.h"

namespace morva::value {

// Parsing of number text, as the converting readers and the number kind use it. Errors name the
// input and say whether its syntax was invalid or its value out of range:
//   parsing "1.0" as an integer: invalid syntax
//   parsing "1e400" as a float: value out of range

// An optional sign and decimal digits.
vt::core::Result<int64_t> ParseIntDecimal(std::string_view text);
// An optional sign, then "0x"/"0X" hexadecimal, "0o"/"0O" or a plain leading "0" octal,
// "0b"/"0B" binary, else decimal digits; underscores may stand between digits (and after a
// base prefix).
vt::core::Result<int64_t> ParseIntPrefixed(std::string_view text);
// As ParseIntPrefixed without a sign.
vt::core::Result<uint64_t> ParseUintPrefixed(std::string_view text);
// A decimal or hexadecimal ("0x1.8p3") floating-point literal with an optional sign and
// underscores between digits, or one of the words inf, infinity and nan (any case; a sign only
// before the infinities). Values too large fail; values too small become zero.
vt::core::Result<double> ParseFloat64(std::string_view text);
// ParseFloat64 without building an error; a value too large leaves ±Inf in *out.
enum class FloatStatus { kOk, kInvalidSyntax, kOutOfRange };
FloatStatus ReadFloat64(std::string_view text, double* out);
// The same rounded once, to the nearest 32-bit float.
vt::core::Result<float> ParseFloat32(std::string_view text);

// The shortest digits that read back to f, written plainly when the decimal exponent lies in
// -4..5 and otherwise as d.ddde±XX (1e+06, 1.5e-05); NaN, +Inf and -Inf as such.
std::string FormatFloat(double f);
void AppendFloat(std::string* out, double f);
// JSON's number form of f: shortest digits, plain for 1e-6 <= |f| < 1e21, otherwise exponent
// form without padding of a negative exponent (1e+21, 1e-7). False, and nothing written, for
// NaN and infinities.
bool AppendJSONFloat(std::string* out, double f);

}  // namespace morva::value
