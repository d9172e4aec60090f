// The number methods: rounding, logarithms and the extremes of an array.

#include <charconv>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "morva/internal/tarquish/query/builtin_bodies.h"
#include "morva/internal/tarquish/query/number_ops.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/type.h"

namespace morva::tarquish::query {

using value::Kind;
using value::Value;

namespace {

// One number handed to a number operation: exactly one of the three fields is meant.
struct Num {
  enum class K { kFloat, kInt, kUint } k;
  double f = 0;
  int64_t i = 0;
  uint64_t u = 0;
  double AsFloat() const {
    switch (k) {
      case K::kInt:
        return static_cast<double>(i);
      case K::kUint:
        return static_cast<double>(u);
      default:
        return f;
    }
  }
};

using numberOp = Result<Value> (*)(const Num& n);

// Decimal digits alone, as an unsigned integer: number text above the signed range.
std::optional<uint64_t> ParseUintDigits(std::string_view text) {
  uint64_t u = 0;
  const std::from_chars_result r = std::from_chars(text.data(), text.data() + text.size(), u);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return std::nullopt;
  return u;
}

// The number adapter: floats, int64, uint64 and number text (read as an integer first, signed
// then unsigned, so that rounding an integer never changes it; else as a float); anything else is
// a type error expecting number.
simpleMethod numberMethod(numberOp op) {
  return [op](const Value& v, const FunctionContext&) -> Result<Value> {
    switch (v.kind()) {
      case Kind::kFloat:
        return op(Num{Num::K::kFloat, v.float_value()});
      case Kind::kInt:
        return op(Num{Num::K::kInt, 0, v.int_value()});
      case Kind::kUint:
        return op(Num{Num::K::kUint, 0, 0, v.uint_value()});
      case Kind::kNumber: {
        std::string_view text = v.number_text();
        Result<int64_t> i = value::ParseIntDecimal(text);
        if (i.ok()) return op(Num{Num::K::kInt, 0, *i});
        if (std::optional<uint64_t> u = ParseUintDigits(text)) {
          return op(Num{Num::K::kUint, 0, 0, *u});
        }
        Result<double> f = value::ParseFloat64(text);
        if (!f.ok()) return Error("failed to parse number: " + f.error().message());
        return op(Num{Num::K::kFloat, *f});
      }
      default:
        return value::NewTypeError(v, {value::TNumber});
    }
  };
}

// A rounded float as an int64 when it converts exactly, else as the float.
template <double (*Round)(double)>
Result<Value> roundOp(const Num& n) {
  if (n.k == Num::K::kInt) return Value::Int(n.i);
  if (n.k == Num::K::kUint) return Value::Uint(n.u);
  double r = Round(n.f);
  if (std::optional<int64_t> i = CheckedIntegralFloatToInt64(r)) return Value::Int(*i);
  return Value::Float(r);
}

double Ceil(double f) { return std::ceil(f); }
double Floor(double f) { return std::floor(f); }
// Halves away from zero.
double Round(double f) { return std::round(f); }

Result<Value> logOp(const Num& n) { return Value::Float(std::log(n.AsFloat())); }
Result<Value> log10Op(const Num& n) {
  return Value::Float(std::log(n.AsFloat()) * 0.4342944819032518);
}

template <bool kMax>
Result<Value> extremeOp(const Value& v, const FunctionContext&) {
  if (!v.is(Kind::kArray)) return value::NewTypeError(v, {value::TArray});
  const value::Array& arr = v.array();
  if (arr.empty()) return Error("the array was empty");
  double best = 0;
  for (size_t i = 0; i < arr.size(); ++i) {
    Result<double> f = value::IGetNumber(arr[i]);
    if (!f.ok()) {
      return Error::Wrap("index " + std::to_string(i) + " of array: " + f.error().message(),
                         f.error());
    }
    if (i == 0 || (kMax ? *f > best : *f < best)) best = *f;
  }
  return Value::Float(best);
}

}  // namespace

void AddNumberBodies(Bodies& b) {
  b.simpleMethods.emplace("ceil", SimpleBody(numberMethod(roundOp<Ceil>)));
  b.simpleMethods.emplace("floor", SimpleBody(numberMethod(roundOp<Floor>)));
  b.simpleMethods.emplace("round", SimpleBody(numberMethod(roundOp<Round>)));
  b.simpleMethods.emplace("log", SimpleBody(numberMethod(logOp)));
  b.simpleMethods.emplace("log10", SimpleBody(numberMethod(log10Op)));
  b.simpleMethods.emplace("max", SimpleBody(extremeOp<true>));
  b.simpleMethods.emplace("min", SimpleBody(extremeOp<false>));
}

}  // namespace morva::tarquish::query
