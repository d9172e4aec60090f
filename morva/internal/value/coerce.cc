/*
 * Converts dynamic values to concrete C++ types and compares values of different kinds. The IGet
 * functions take the kinds close to the target and answer others with a type error; the numeric
 * and bool ITo functions parse text as well. The narrow integer conversions run the 64-bit one
 * first and then check the range. ISanitize folds number text and timestamps into plainer kinds,
 * RestrictForComparison folds further, and ICompare uses both while it walks containers with a
 * work list of its own.
 */
#include "morva/internal/value/coerce.h"

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"
#include "pkg/core/timefmt.h"

namespace morva::value {
namespace {

using vt::core::Error;

// Powers of two are exact as doubles, but the largest int64 is not: 9223372036854775807 would
// round up to 2^63. Hence the upper bounds are tested with >= against these.
constexpr double kTwo63 = 9223372036854775808.0;
constexpr double kTwo64 = 18446744073709551616.0;

bool IsNumeric(const Value& v) {
  return v.is(Kind::kInt) || v.is(Kind::kUint) || v.is(Kind::kFloat) || v.is(Kind::kNumber);
}

bool IsText(const Value& v) { return v.is(Kind::kString) || v.is(Kind::kBytes); }

// The strict conversion: it succeeds only when the integer equals the float, so 3.0 gives 3 and
// 3.5 an error. The final cast is defined only because the checks before it leave whole numbers
// within range.
Result<int64_t> FloatToInt(double f) {
  if (std::isinf(f)) return Error("cannot convert +/-INF to an integer");
  // NaN compares false with both bounds below, so it needs a test of its own.
  if (std::isnan(f)) return Error("cannot convert NAN to an integer");
  if (f >= kTwo63) return Error("float value is too large to be cast as a signed integer");
  // Exactly -2^63 passes, as it is the smallest int64.
  if (f < -kTwo63) return Error("float value is too small to be cast as a signed integer");
  if (std::trunc(f) != f) {
    return Error(
        "float value contains decimals and therefore cannot be cast as a signed integer, if you "
        "intend to round the value then call `.round()` explicitly before this cast");
  }
  return static_cast<int64_t>(f);
}

Result<uint64_t> FloatToUint(double f) {
  // Tested first, so negative infinity is reported as negative, not as infinite. Negative zero is
  // not below 0 and converts to 0.
  if (f < 0) return Error("float value is negative and cannot be cast as an unsigned integer");
  if (std::isinf(f)) return Error("cannot convert +/-INF to an unsigned integer");
  if (std::isnan(f)) return Error("cannot convert NAN to an unsigned integer");
  if (f >= kTwo64) return Error("float value is too large to be cast as an unsigned integer");
  if (std::trunc(f) != f) {
    return Error(
        "float value contains decimals and therefore cannot be cast as an unsigned integer, if "
        "you intend to round the value then call `.round()` explicitly before this cast");
  }
  return static_cast<uint64_t>(f);
}

Error NegativeSigned() {
  return Error("signed integer value is negative and cannot be cast as an unsigned integer");
}

// The float reading of number text, or the parser's error.
Result<double> NumberFloat(const Value& v) {
  switch (v.number_form()) {
    case NumberForm::kInteger:
      return static_cast<double>(v.number_int());
    case NumberForm::kFloat:
      return v.number_float();
    default:
      return ParseFloat64(v.number_text());
  }
}

// Passes an earlier error on unchanged, and compares while the value still has 64 bits, because
// after the cast an overflow could no longer be seen. For int8_t, 127 and -128 pass and 128 is too
// large. The text of bits_text carries its own article, as in "an 8-bit".
template <class T>
Result<T> NarrowSigned(Result<int64_t> r, const char* bits_text) {
  if (!r.ok()) return r.error();
  if (*r > std::numeric_limits<T>::max()) {
    return vt::core::Errorf("value is too large to be cast as %s signed integer", bits_text);
  }
  if (*r < std::numeric_limits<T>::min()) {
    return vt::core::Errorf("value is too small to be cast as %s signed integer", bits_text);
  }
  return static_cast<T>(*r);
}

// The unsigned counterpart needs no lower bound: a negative input has already become an error in
// IToUint. For uint8_t, 255 passes and 256 fails.
template <class T>
Result<T> NarrowUnsigned(Result<uint64_t> r, const char* bits_text) {
  if (!r.ok()) return r.error();
  if (*r > std::numeric_limits<T>::max()) {
    return vt::core::Errorf("value is too large to be cast as %s unsigned integer", bits_text);
  }
  return static_cast<T>(*r);
}

// Writes to out only on success; the parser's own error is dropped, and IToBool reports a type
// error in its place.
bool ReadBoolText(std::string_view s, bool* out) {
  auto b = vt::core::ParseBool(s);
  if (!b.ok()) return false;
  *out = *b;
  return true;
}

bool IsIntegerValue(const Value& v) {
  return v.is(Kind::kInt) || v.is(Kind::kUint) ||
         (v.is(Kind::kNumber) && v.number_form() == NumberForm::kInteger);
}

// Exact equality of two integers of any signedness.
bool IntegersEqual(const Value& a, const Value& b) {
  // Splits an integer into a sign flag and its 64-bit pattern. The flag is needed because -1 and
  // the unsigned 18446744073709551615 have the same pattern; with it they differ, while a signed 5
  // and an unsigned 5 match.
  auto split = [](const Value& v, bool* neg, uint64_t* mag) {
    int64_t i;
    if (v.is(Kind::kUint)) {
      *neg = false;
      *mag = v.uint_value();
      return;
    }
    i = v.is(Kind::kInt) ? v.int_value() : v.number_int();
    *neg = i < 0;
    *mag = static_cast<uint64_t>(i);
  };
  bool an, bn;
  uint64_t am, bm;
  split(a, &an, &am);
  split(b, &bn, &bm);
  return an == bn && am == bm;
}

// Strings and bytes as they are, timestamps as their RFC 3339 text; a type error naming
// `expected` for anything else.
Result<Bytes> TextOf(const Value& v, Type expected) {
  switch (v.kind()) {
    case Kind::kString:
    case Kind::kBytes:
      return v.str();
    case Kind::kTimestamp:
      return Bytes::Adopt(v.timestamp().FormatRFC3339Nano());
    default:
      return NewTypeError(v, {expected});
  }
}

// What holders of one container share (its elements), for an array or object; else nothing.
const void* ContainerIdentity(const Value& v) {
  if (v.is(Kind::kArray)) return &v.array();
  if (v.is(Kind::kObject)) return &v.object();
  return nullptr;
}

// One comparison of the left and right side without descending: false when they differ here;
// containers that match in shape push their element pairs.
bool CompareOne(const Value& left, const Value& right,
                std::vector<std::pair<const Value*, const Value*>>* todo) {
  if (left.is_null() && right.is_null()) return true;
  const Value sanitized = ISanitize(left);
  // Two integers are compared before anything becomes a float. As doubles, 9007199254740993 and
  // 9007199254740992 would be the same number.
  if (IsIntegerValue(sanitized) && IsIntegerValue(right)) return IntegersEqual(sanitized, right);
  // From here the left side's kind decides, and the right side is read as that kind. The order of
  // the arguments therefore matters: true against 5 is equal, since 5 reads as true, but 5 against
  // true is not, since a bool does not read as a number.
  const Value l = RestrictForComparison(left);
  switch (l.kind()) {
    case Kind::kBool: {
      auto b = IGetBool(right);
      return b.ok() && *b == l.bool_value();
    }
    case Kind::kFloat: {
      auto f = IGetNumber(right);
      // A NaN on either side makes this false, so NaN equals nothing, itself included.
      return f.ok() && *f == l.float_value();
    }
    // Timestamps and bytes on the left arrive here as strings too, and IGetString gives the right
    // side the same treatment, so two timestamps are compared by their text.
    case Kind::kString: {
      auto s = IGetString(right);
      return s.ok() && s->view() == l.str().view();
    }
    case Kind::kObject: {
      if (!right.is(Kind::kObject)) return false;
      // Taken from left and not from the local l, because the pointers pushed below are used after
      // this call returns.
      const Object& lo = left.object();
      const Object& ro = right.object();
      // With equal sizes, finding each left key on the right proves that the key sets are the
      // same, so no second pass from the right is needed.
      if (lo.size() != ro.size()) return false;
      for (const auto& [k, lv] : lo) {
        auto it = ro.find(k.view());
        if (it == ro.end()) return false;
        todo->emplace_back(&lv, &it->second);
      }
      return true;
    }
    case Kind::kArray: {
      if (!right.is(Kind::kArray)) return false;
      const Array& la = left.array();
      const Array& ra = right.array();
      if (la.size() != ra.size()) return false;
      // Elements are paired by position, so the same elements in another order are not equal.
      for (size_t i = 0; i < la.size(); ++i) todo->emplace_back(&la[i], &ra[i]);
      return true;
    }
    default:
      return false;  // null against anything else, delete, nothing
  }
}

}  // namespace

// Checked before converting, since converting a float outside the range is undefined.
int64_t TruncateClamped(double f) {
  // NaN would slip through both range tests, as it compares false with each bound.
  if (std::isnan(f)) return 0;
  // Values out of range stop at the nearest limit: 1e19 gives the largest int64 and -1e19 the
  // smallest. Within range the fraction is dropped toward zero, so -3.9 becomes -3.
  if (f >= kTwo63) return std::numeric_limits<int64_t>::max();
  if (f < -kTwo63) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(f);
}

Result<double> IGetNumber(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return static_cast<double>(v.int_value());
    case Kind::kUint:
      return static_cast<double>(v.uint_value());
    case Kind::kFloat:
      return v.float_value();
    case Kind::kNumber:
      return NumberFloat(v);
    default:
      return NewTypeError(v, {TNumber});
  }
}

// Integers go straight to float and are rounded once. Number text goes through double first,
// unlike in IToFloat32, which parses the text as a float.
Result<float> IGetFloat32(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return static_cast<float>(v.int_value());
    case Kind::kUint:
      return static_cast<float>(v.uint_value());
    case Kind::kFloat:
      return static_cast<float>(v.float_value());
    case Kind::kNumber: {
      auto f = NumberFloat(v);
      if (!f.ok()) return f.error();
      return static_cast<float>(*f);
    }
    default:
      return NewTypeError(v, {TNumber});
  }
}

// The lenient integer reading for floats: 3.7 gives 3 and 1e19 the largest int64, where IToInt
// returns an error for both.
Result<int64_t> IGetInt(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return v.int_value();
    case Kind::kUint:
      return static_cast<int64_t>(v.uint_value());
    case Kind::kFloat:
      return TruncateClamped(v.float_value());
    case Kind::kNumber: {
      if (v.number_form() == NumberForm::kInteger) return v.number_int();
      if (v.number_form() == NumberForm::kFloat) return TruncateClamped(v.number_float());
      return ParseIntDecimal(v.number_text()).error();
    }
    default:
      return NewTypeError(v, {TNumber});
  }
}

Result<uint64_t> IGetUInt(const Value& v) {
  // The kind is checked here because IToUint would also parse strings. Numbers then follow its
  // strict rules, so -1 and 2.5 are errors and are neither clamped nor cut.
  if (!IsNumeric(v)) return NewTypeError(v, {TNumber});
  return IToUint(v);
}

// Numbers count as true unless they are zero. Text is a type error here; IToBool is the one that
// parses it.
Result<bool> IGetBool(const Value& v) {
  switch (v.kind()) {
    case Kind::kBool:
      return v.bool_value();
    case Kind::kInt:
      return v.int_value() != 0;
    case Kind::kUint:
      return v.uint_value() != 0;
    case Kind::kFloat:
      return v.float_value() != 0;  // NaN is not 0
    case Kind::kNumber:
      return v.number_text() != "0";
    default:
      return NewTypeError(v, {TBool});
  }
}

// Numbers and bools are type errors here, whereas IToString would format them.
Result<Bytes> IGetString(const Value& v) { return TextOf(v, TString); }

Result<Bytes> IGetBytes(const Value& v) { return TextOf(v, TBytes); }

Result<Timestamp> IGetTimestamp(const Value& v) {
  if (v.is(Kind::kTimestamp)) return v.timestamp();
  // Turns number text into an integer, float or string, so the switch needs no case for it.
  const Value s = ISanitize(v);
  switch (s.kind()) {
    case Kind::kInt:
      return Timestamp::FromUnix(s.int_value(), 0, Zone::Local());
    case Kind::kUint:
      return Timestamp::FromUnix(static_cast<int64_t>(s.uint_value()), 0, Zone::Local());
    case Kind::kFloat: {
      const double f = s.float_value();
      if (std::isnan(f)) return Error("cannot convert NAN to a timestamp");
      // Must come before the cast of the whole seconds below, which is undefined for a float
      // outside the int64 range.
      if (!(f < kTwo63 && f >= -kTwo63)) {
        return Error("float value is out of range for a timestamp");
      }
      const double whole = std::trunc(f);
      // The fraction keeps the sign of the float: 1.5 gives 1 second and 500000000 nanoseconds,
      // -1.5 gives -1 and -500000000.
      const auto nanos = static_cast<int64_t>((f - whole) * 1e9);
      return Timestamp::FromUnix(static_cast<int64_t>(whole), nanos, Zone::Local());
    }
    case Kind::kString:
    case Kind::kBytes:
      return Timestamp::ParseRFC3339(s.str().view());
    default:
      // Names the original value, not its sanitized form, so that the error shows the kind the
      // caller passed.
      return NewTypeError(v, {TNumber, TString});
  }
}

Result<double> IToFloat64(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kNumber:
      return IGetNumber(v);
    case Kind::kString:
    case Kind::kBytes:
      return ParseFloat64(v.str().view());
    default:
      return NewTypeError(v, {TNumber});
  }
}

Result<float> IToFloat32(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return static_cast<float>(v.int_value());
    case Kind::kUint:
      return static_cast<float>(v.uint_value());
    case Kind::kFloat:
      return static_cast<float>(v.float_value());
    case Kind::kNumber:
      // Parsed directly as a float, so the decimal text is rounded once and not first to a double.
      return ParseFloat32(v.number_text());
    case Kind::kString:
    case Kind::kBytes:
      return ParseFloat32(v.str().view());
    default:
      return NewTypeError(v, {TNumber});
  }
}

// Strict where IGetInt is lenient: a float with a fraction, or a value beyond the int64 range, is
// an error. Number text and strings go to different parsers, so they need not accept the same
// spellings.
Result<int64_t> IToInt(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return v.int_value();
    case Kind::kUint:
      // 2^63 is the first value that no longer fits; 2^63 - 1 still passes.
      if (v.uint_value() >= (uint64_t{1} << 63)) {
        return Error("unsigned integer value is too large to be cast as a signed integer");
      }
      return static_cast<int64_t>(v.uint_value());
    case Kind::kFloat:
      return FloatToInt(v.float_value());
    case Kind::kNumber:
      if (v.number_form() == NumberForm::kInteger) return v.number_int();
      return ParseIntDecimal(v.number_text());
    case Kind::kString:
    case Kind::kBytes:
      return ParseIntPrefixed(v.str().view());
    default:
      return NewTypeError(v, {TNumber});
  }
}

Result<int32_t> IToInt32(const Value& v) { return NarrowSigned<int32_t>(IToInt(v), "a 32-bit"); }
Result<int16_t> IToInt16(const Value& v) { return NarrowSigned<int16_t>(IToInt(v), "a 16-bit"); }
Result<int8_t> IToInt8(const Value& v) { return NarrowSigned<int8_t>(IToInt(v), "an 8-bit"); }

Result<uint64_t> IToUint(const Value& v) {
  switch (v.kind()) {
    case Kind::kUint:
      return v.uint_value();
    case Kind::kInt:
      if (v.int_value() < 0) return NegativeSigned();
      return static_cast<uint64_t>(v.int_value());
    case Kind::kFloat:
      return FloatToUint(v.float_value());
    case Kind::kNumber: {
      // Number text is read as a signed integer, so it yields at most 2^63 - 1 here; the upper
      // half of the unsigned range is reached through the other kinds.
      auto i = v.number_form() == NumberForm::kInteger ? Result<int64_t>(v.number_int())
                                                       : ParseIntDecimal(v.number_text());
      if (!i.ok()) return i.error();
      if (*i < 0) return NegativeSigned();
      return static_cast<uint64_t>(*i);
    }
    case Kind::kString:
    case Kind::kBytes:
      return ParseUintPrefixed(v.str().view());
    default:
      return NewTypeError(v, {TNumber});
  }
}

Result<uint32_t> IToUint32(const Value& v) {
  return NarrowUnsigned<uint32_t>(IToUint(v), "a 32-bit");
}
Result<uint16_t> IToUint16(const Value& v) {
  return NarrowUnsigned<uint16_t>(IToUint(v), "a 16-bit");
}
Result<uint8_t> IToUint8(const Value& v) { return NarrowUnsigned<uint8_t>(IToUint(v), "an 8-bit"); }

Result<bool> IToBool(const Value& v) {
  // Text has to be split off first, since IGetBool rejects it.
  if (IsText(v)) {
    bool b;
    if (ReadBoolText(v.str().view(), &b)) return b;
    return NewTypeError(v, {TBool});
  }
  return IGetBool(v);
}

// Returns text for each kind and has no error to report. Containers and the remaining kinds are
// written as JSON with HTML escaping, and if the encoding fails the result is "null", the same as
// for a null value.
std::string IToString(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kNumber:
      return std::string(v.number_text());
    case Kind::kFloat:
      return FormatFloat(v.float_value());
    case Kind::kString:
    case Kind::kBytes:
      return v.str().str();
    case Kind::kInt:
      return std::to_string(v.int_value());
    case Kind::kUint:
      return std::to_string(v.uint_value());
    case Kind::kBool:
      return v.bool_value() ? "true" : "false";
    case Kind::kTimestamp:
      return v.timestamp().FormatRFC3339Nano();
    default: {
      EncodeOptions opts;
      opts.escape_html = true;
      auto json = EncodeJSON(v, opts);
      return json.ok() ? std::move(*json) : "null";
    }
  }
}

Bytes IToBytes(const Value& v) {
  // Text keeps its buffer through the reference count; only other kinds are formatted into a new
  // string.
  if (IsText(v)) return v.str();
  return Bytes::Adopt(IToString(v));
}

// After this no value is number text or a timestamp, which spares callers those two cases. The
// other kinds listed first come back unchanged.
Value ISanitize(const Value& v) {
  switch (v.kind()) {
    case Kind::kBytes:
    case Kind::kObject:
    case Kind::kArray:
    case Kind::kString:
    case Kind::kBool:
    case Kind::kFloat:
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kDelete:
    case Kind::kNothing:
      return v;
    case Kind::kNumber:
      switch (v.number_form()) {
        case NumberForm::kInteger:
          return Value::Int(v.number_int());
        case NumberForm::kFloat:
          return Value::Float(v.number_float());
        // Text that is neither in integer nor in float form is kept as a string, so no digit is
        // lost.
        default:
          return Value::String(v.number_text());
      }
    case Kind::kTimestamp:
      return Value::String(v.timestamp().FormatRFC3339Nano());
    default:
      return Value();
  }
}

// Leaves one numeric kind and one text kind, so that CompareOne's switch stays small. Integers
// above 2^53 may lose digits as floats, which is why CompareOne handles pairs of integers before
// it calls this.
Value RestrictForComparison(const Value& v) {
  Value s = ISanitize(v);
  switch (s.kind()) {
    case Kind::kBytes:
      return Value::String(s.str());
    case Kind::kInt:
      return Value::Float(static_cast<double>(s.int_value()));
    case Kind::kUint:
      return Value::Float(static_cast<double>(s.uint_value()));
    default:
      return s;
  }
}

bool ICompare(const Value& left, const Value& right) {
  // An explicit list replaces recursion, so deep nesting grows the heap and not the call stack.
  // The pointers stay valid because both arguments outlive the loop and nothing changes them
  // meanwhile. Pairs are taken from the back, and their order cannot affect the result, as one
  // difference decides it.
  std::vector<std::pair<const Value*, const Value*>> todo;
  todo.emplace_back(&left, &right);
  // Containers share their elements, so two values of few nodes may stand for trees of any size.
  // Past a count of pairs, a pair of containers met before is not compared again: the result
  // holds when every pair met is equal, and that pair's elements are compared already.
  constexpr size_t kPairsBeforeSharingCheck = 4096;
  // Stays empty for small values, which therefore pay nothing for hashing.
  absl::flat_hash_set<std::pair<const void*, const void*>> seen;
  size_t pairs = 0;
  while (!todo.empty()) {
    const std::pair<const Value*, const Value*> at = todo.back();
    todo.pop_back();
    if (++pairs > kPairsBeforeSharingCheck) {
      const void* l = ContainerIdentity(*at.first);
      const void* r = ContainerIdentity(*at.second);
      // A failed insert means that this pair was met before. Pairs with a scalar on either side
      // have no identity and go on to CompareOne.
      if (l != nullptr && r != nullptr && !seen.emplace(l, r).second) continue;
    }
    if (!CompareOne(*at.first, *at.second, &todo)) return false;
  }
  return true;
}

}  // namespace morva::value
