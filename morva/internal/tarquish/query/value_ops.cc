#include "morva/internal/tarquish/query/value_ops.h"

#include <bit>
#include <cmath>

namespace morva::tarquish::query {

using value::Kind;

namespace {

constexpr double kTwo63 = 9223372036854775808.0;   // 2^63
constexpr double kTwo64 = 18446744073709551616.0;  // 2^64

ExactNumber FromInt(int64_t i) {
  ExactNumber n;
  n.form = ExactNumber::Form::kInt;
  n.i = i;
  return n;
}

ExactNumber FromUint(uint64_t u) {
  if (u <= static_cast<uint64_t>(INT64_MAX)) return FromInt(static_cast<int64_t>(u));
  ExactNumber n;
  n.form = ExactNumber::Form::kUint;
  n.u = u;
  return n;
}

ExactNumber FromFloat(double f) {
  // Range checks come before any conversion, which would be undefined outside the range.
  if (std::isfinite(f) && std::trunc(f) == f) {
    if (f >= -kTwo63 && f < kTwo63) return FromInt(static_cast<int64_t>(f));
    if (f >= 0 && f < kTwo64) return FromUint(static_cast<uint64_t>(f));
  }
  ExactNumber n;
  n.form = ExactNumber::Form::kFloat;
  n.f = f;
  return n;
}

// Compares an integer with a float that is not an integer within the 64-bit ranges (so NaN, an
// infinity, a value beyond the ranges, or one with a fraction).
std::partial_ordering IntVsFloat(const ExactNumber& a, double f) {
  if (std::isnan(f)) return std::partial_ordering::unordered;
  if (f >= kTwo64) return std::partial_ordering::less;
  if (f < -kTwo63) return std::partial_ordering::greater;
  // f has a fraction and lies within the ranges: its floor orders exactly against the integer.
  double fl = std::floor(f);
  ExactNumber floor_n = FromFloat(fl);
  std::partial_ordering c = CompareExact(a, floor_n);
  // a <= floor(f) < f, or a > floor(f), hence a >= floor(f) + 1 > f.
  if (c == std::partial_ordering::greater) return std::partial_ordering::greater;
  return std::partial_ordering::less;
}

}  // namespace

std::optional<ExactNumber> ReadExactNumber(const value::Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return FromInt(v.int_value());
    case Kind::kUint:
      return FromUint(v.uint_value());
    case Kind::kFloat:
      return FromFloat(v.float_value());
    case Kind::kNumber:
      switch (v.number_form()) {
        case value::NumberForm::kInteger:
          return FromInt(v.number_int());
        case value::NumberForm::kFloat:
        case value::NumberForm::kOutOfRange:
          return FromFloat(v.number_float());
        case value::NumberForm::kInvalid:
          return std::nullopt;
      }
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::partial_ordering CompareExact(const ExactNumber& a, const ExactNumber& b) {
  using F = ExactNumber::Form;
  if (a.form == F::kFloat && b.form == F::kFloat) return a.f <=> b.f;
  if (b.form == F::kFloat) return IntVsFloat(a, b.f);
  if (a.form == F::kFloat) {
    std::partial_ordering c = IntVsFloat(b, a.f);
    if (c == std::partial_ordering::less) return std::partial_ordering::greater;
    if (c == std::partial_ordering::greater) return std::partial_ordering::less;
    return c;
  }
  if (a.form == F::kUint && b.form == F::kUint) return a.u <=> b.u;
  if (a.form == F::kUint) return std::partial_ordering::greater;  // above every int64
  if (b.form == F::kUint) return std::partial_ordering::less;
  return a.i <=> b.i;
}

NumberKey KeyOf(const ExactNumber& n) {
  switch (n.form) {
    case ExactNumber::Form::kInt:
      return {n.form, static_cast<uint64_t>(n.i)};
    case ExactNumber::Form::kUint:
      return {n.form, n.u};
    case ExactNumber::Form::kFloat:
      return {n.form, std::bit_cast<uint64_t>(n.f)};
  }
  return {n.form, 0};
}

}  // namespace morva::tarquish::query
