#pragma once

// Number helpers shared by the built-in bodies: float-to-integer conversion that checks its
// range before converting (a plain cast of an out-of-range double is undefined behaviour), and
// the byte limit on sizes that message data can drive.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/error.h"

namespace morva::tarquish::query {

// f as an int64 when it is finite and lies in [-2^63, 2^63); the fraction is truncated toward
// zero. nullopt for NaN, infinities and values outside the range.
inline std::optional<int64_t> CheckedFloatToInt64(double f) {
  // 2^63 is exactly representable; every double below it (and at or above -2^63) converts.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (!(f >= -kTwo63 && f < kTwo63)) return std::nullopt;
  return static_cast<int64_t>(f);
}

// The same for an integral double only: nullopt also when f has a fraction.
inline std::optional<int64_t> CheckedIntegralFloatToInt64(double f) {
  std::optional<int64_t> i = CheckedFloatToInt64(f);
  if (!i || static_cast<double>(*i) != f) return std::nullopt;
  return i;
}

// The most bytes one built-in may allocate for a result whose size message data decides (an id
// length, the output of replacing an empty pattern, a repeated string).
inline constexpr uint64_t kMaxDataDrivenBytes = uint64_t{64} << 20;

// An error when a result of `bytes` bytes would pass kMaxDataDrivenBytes; what names the result
// ("nanoid length", "replace_all result").
inline vt::core::Error CheckDataDrivenSize(uint64_t bytes, std::string_view what) {
  if (bytes <= kMaxDataDrivenBytes) return {};
  return vt::core::Error(std::string(what) + " of " + std::to_string(bytes) +
                         " bytes exceeds the limit of " + std::to_string(kMaxDataDrivenBytes) +
                         " bytes");
}

// a * b + c without overflow, or nullopt; used to size results before allocating.
inline std::optional<uint64_t> CheckedMulAdd(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t m = 0;
  uint64_t s = 0;
  if (__builtin_mul_overflow(a, b, &m) || __builtin_add_overflow(m, c, &s)) return std::nullopt;
  return s;
}

}  // namespace morva::tarquish::query
