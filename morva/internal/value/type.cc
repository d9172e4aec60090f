/*
 * Names the kind of a value and builds the errors reported when a reader meets a kind it does not
 * accept. NewTypeError and NewTypeErrorFrom go through MakeTypeError, which fills a record from
 * the value, and then through ToError, which renders the record with Text and attaches a copy as
 * the error's payload. The record can also be made first, changed, and turned into an error later.
 */
#include "morva/internal/value/type.h"

#include <memory>

#include "morva/internal/value/numbers.h"

namespace morva::value {

// Leaving out a default label lets a compiler's switch warning point at a kind added later; the
// return at the end covers a value outside the enumeration.
Type ITypeOf(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return TNull;
    case Kind::kBool:
      return TBool;
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
    case Kind::kNumber:
      return TNumber;
    case Kind::kString:
      return TString;
    case Kind::kBytes:
      return TBytes;
    case Kind::kTimestamp:
      return TTimestamp;
    case Kind::kArray:
      return TArray;
    case Kind::kObject:
      return TObject;
    case Kind::kDelete:
      return TDelete;
    case Kind::kNothing:
      return TNothing;
    case Kind::kQuery:
      return TQuery;
    case Kind::kOpaque:
      return TUnknown;
  }
  return TUnknown;
}

std::string_view ValueTypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      // Only integers of the native width print as "int"; any other width prints as "int64".
      return v.int_width() == IntWidth::kNative ? "int" : "int64";
    case Kind::kUint:
      return "uint64";
    case Kind::kFloat:
      return "float64";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "bytes";
    case Kind::kTimestamp:
      return "timestamp";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
    case Kind::kDelete:
      return "delete";
    case Kind::kNothing:
      return "nothing";
    case Kind::kQuery:
      return "query";
    case Kind::kOpaque:
      return "unknown";
  }
  return "unknown";
}

bool IIsNull(const Value& v) {
  return v.is(Kind::kNull) || v.is(Kind::kDelete) || v.is(Kind::kNothing);
}

std::string TypeError::Text() const {
  std::string s;
  if (Expected.empty()) {
    s = "unexpected value";
  } else {
    s = "expected ";
    const size_t n = Expected.size();
    for (size_t i = 0; i < n; ++i) {
      // The last name is joined with " or " and earlier ones with commas: three names give "a, b
      // or c", two give "a or b".
      if (i > 0) s += (n > 2 && i < n - 1) ? ", " : " or ";
      s += Expected[i];
    }
    s += " value";
  }
  s += ", got ";
  s += Actual;
  if (!From.empty()) {
    s += " from ";
    s += From;
  }
  // An empty string value still arrives here as two quotes, so the text ends in ("") and the value
  // is not dropped.
  if (!Value.empty()) {
    s += " (";
    s += Value;
    s += ")";
  }
  return s;
}

vt::core::Error TypeError::ToError() const {
  // Text and payload are both fixed at this call, so changing the record afterwards does not alter
  // an error already made.
  return vt::core::Error::WithPayload(Text(), std::make_shared<const TypeError>(*this));
}

// Expected holds string views, so a name that is not one of the constants must outlive the record
// and the errors made from it.
TypeError MakeTypeError(std::string from, const value::Value& v, std::vector<Type> expected) {
  TypeError e;
  e.From = std::move(from);
  e.Expected = std::move(expected);
  e.Actual = ITypeOf(v);
  switch (v.kind()) {
    case Kind::kString:
      e.Value = "\"" + v.str().str() + "\"";
      break;
    case Kind::kBool:
      e.Value = v.bool_value() ? "true" : "false";
      break;
    case Kind::kInt:
      e.Value = std::to_string(v.int_value());
      break;
    case Kind::kUint:
      e.Value = std::to_string(v.uint_value());
      break;
    case Kind::kFloat:
      e.Value = FormatFloat(v.float_value());
      break;
    case Kind::kNumber:
      // The number's own text is kept, so 1.50 is shown with its trailing zero.
      e.Value = std::string(v.number_text());
      break;
    // Other kinds leave Value empty, and Text then omits the parentheses.
    default:
      break;
  }
  return e;
}

vt::core::Error NewTypeError(const value::Value& v, std::initializer_list<Type> expected) {
  return MakeTypeError("", v, expected).ToError();
}

vt::core::Error NewTypeErrorFrom(std::string from, const value::Value& v,
                                 std::initializer_list<Type> expected) {
  return MakeTypeError(std::move(from), v, expected).ToError();
}

}  // namespace morva::value
