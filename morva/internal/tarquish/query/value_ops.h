#pragma once

// Exact comparison of numbers of mixed representations, for the built-ins that compare, order or
// de-duplicate values. Integers (int64, uint64, integer number text) compare exactly with each
// other, so 2^53 and 2^53 + 1 stay apart; an integer and a float compare by their mathematical
// values, so 1 equals 1.0. Equality of whole values is value::ICompare, which follows the same
// rule.

#include <compare>
#include <cstdint>
#include <optional>

#include "absl/hash/hash.h"
#include "morva/internal/value/value.h"

namespace morva::tarquish::query {

// A number read for exact comparison.
struct ExactNumber {
  enum class Form : uint8_t { kInt, kUint, kFloat };
  Form form = Form::kInt;
  int64_t i = 0;   // kInt
  uint64_t u = 0;  // kUint: only values above INT64_MAX
  double f = 0;    // kFloat: only values that are not integers within the 64-bit ranges
};

// The number v holds, with integral floats that fit 64 bits read as integers; nothing for a value
// that is not a number (number text that does not read as a number included).
std::optional<ExactNumber> ReadExactNumber(const value::Value& v);

// The order of two numbers by value; unordered when either is NaN.
std::partial_ordering CompareExact(const ExactNumber& a, const ExactNumber& b);

// A key under which numbers of equal value meet, whatever their representation.
struct NumberKey {
  ExactNumber::Form form;
  uint64_t bits;  // the integer, or the float's bit pattern

  friend bool operator==(const NumberKey&, const NumberKey&) = default;
  template <typename H>
  friend H AbslHashValue(H h, const NumberKey& k) {
    return H::combine(std::move(h), k.form, k.bits);
  }
};
NumberKey KeyOf(const ExactNumber& n);

}  // namespace morva::tarquish::query
