#pragma once

// Reading values as a wanted kind, and their normalisation, comparison and cloning.
//
// Strict readers (IGet...) accept a value only when it already is of the wanted kind or a close
// relative; converting readers (ITo...) also parse text and check ranges. Every reader returns
// its result or an error: a TypeError (see type.h) for a kind it does not take, the number or
// RFC 3339 parser's error for malformed text, or one of the fixed texts below.

#include <cstdint>
#include <string>

#include "morva/internal/value/bytes.h"
#include "morva/internal/value/timestamp.h"
#include "morva/internal/value/value.h"
#include "pkg/core/result.h"

namespace morva::value {

template <class T>
using Result = vt::core::Result<T>;

// Any number as a float64; number text read as a float (its parse error returned).
Result<double> IGetNumber(const Value& v);
// As IGetNumber, narrowed to 32 bits (integers converted directly).
Result<float> IGetFloat32(const Value& v);
// Any number as an int64: a uint64 of 2^63 or more wraps to its two's-complement reading;
// floats are truncated toward zero and clamped to the int64 range (NaN gives 0); number text is
// read as a decimal integer, else as a float truncated the same way.
Result<int64_t> IGetInt(const Value& v);
// A number by the rules of IToUint; nothing else.
Result<uint64_t> IGetUInt(const Value& v);
// A bool; a number is true when not 0 (number text false only when it is exactly "0").
Result<bool> IGetBool(const Value& v);
// A string, bytes (the same buffer) or a timestamp in RFC 3339.
Result<Bytes> IGetString(const Value& v);
// Bytes or a string (the same buffer), or a timestamp in RFC 3339.
Result<Bytes> IGetBytes(const Value& v);
// A timestamp; numbers are Unix seconds in the local zone (a float's fraction as
// nanoseconds); strings and bytes are read as RFC 3339. A float that is NaN or beyond the int64
// range of seconds fails.
Result<Timestamp> IGetTimestamp(const Value& v);

// Any number; number text, strings and bytes read as float literals.
Result<double> IToFloat64(const Value& v);
// Truncates toward zero and clamps to the int64 range; NaN gives 0.
int64_t TruncateClamped(double f);
inline Result<double> IToNumber(const Value& v) { return IToFloat64(v); }
Result<float> IToFloat32(const Value& v);
// Exact conversions only. Floats fail on infinities, NaN, values outside the int64 range and
// fractions (each with its own text); number text is read in decimal; strings and bytes with a
// base prefix (0x1F is 31, 010 is 8, 1_000 is 1000).
Result<int64_t> IToInt(const Value& v);
Result<int32_t> IToInt32(const Value& v);
Result<int16_t> IToInt16(const Value& v);
Result<int8_t> IToInt8(const Value& v);
// As IToInt for unsigned results: negative values fail (the sign is checked before a float's
// fraction); number text is read as a signed decimal first.
Result<uint64_t> IToUint(const Value& v);
Result<uint32_t> IToUint32(const Value& v);
Result<uint16_t> IToUint16(const Value& v);
Result<uint8_t> IToUint8(const Value& v);
// Numbers as IGetBool; strings and bytes "1", "t", "T", "TRUE", "true", "True" and their
// false counterparts; other text fails with a type error expecting bool.
Result<bool> IToBool(const Value& v);

// Text for any value, never failing: null "null", numbers in their shortest form (1e+06),
// strings and bytes as themselves, timestamps in RFC 3339, everything else as compact JSON
// with '<', '>' and '&' escaped, or "null" when it has no JSON form.
std::string IToString(const Value& v);
// The same as bytes; bytes and strings come back as the same buffer.
Bytes IToBytes(const Value& v);

// The canonical kinds: number text becomes an int64 when it reads as a decimal integer, else a
// float64 when it reads as a float, else a string of its text; a timestamp becomes its RFC 3339
// text; null, queries and opaque values become null; everything else stays.
Value ISanitize(const Value& v);
// ISanitize, then bytes become a string and integers float64s.
Value RestrictForComparison(const Value& v);
// Equality as the left side decides (so it is not symmetric: true equals 1, but 1 does not
// equal true). Two nulls are equal. Integers (int64, uint64 and integer number text) compare
// exactly with integers, so 2^53 and 2^53 + 1 differ, while 1 equals 1.0. Objects must have the
// same keys, arrays the same length, with equal elements.
bool ICompare(const Value& left, const Value& right);
// A deep copy. Containers are copy-on-write, so this costs what copying the handle costs.
inline Value IClone(const Value& v) { return v; }

}  // namespace morva::value
