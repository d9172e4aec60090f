#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/value/value.h"
#include "pkg/core/error.h"

namespace morva::value {

// The name of a kind of value, as users read it in type errors.
using Type = std::string_view;

inline constexpr Type TString = "string";
inline constexpr Type TBytes = "bytes";
inline constexpr Type TNumber = "number";
inline constexpr Type TBool = "bool";
inline constexpr Type TTimestamp = "timestamp";
inline constexpr Type TArray = "array";
inline constexpr Type TObject = "object";
inline constexpr Type TNull = "null";
inline constexpr Type TDelete = "delete";
inline constexpr Type TNothing = "nothing";
inline constexpr Type TQuery = "query expression";
inline constexpr Type TUnknown = "unknown";
// Named only as expectations, never the type of a value.
inline constexpr Type TInt = "integer";
inline constexpr Type TFloat = "float";

// "number" for every numeric kind, "query expression" for a query, "unknown" for opaque values.
Type ITypeOf(const Value& v);
// True for null, delete and nothing.
bool IIsNull(const Value& v);
// The name a %T verb prints for v, which unlike ITypeOf tells the numeric kinds apart: "int"
// (an integer of the native kind), "int64", "uint64", "float64", "number" (number text), "string",
// "bytes", "bool", "timestamp", "array", "object", "null", "delete", "nothing", "query"; "unknown"
// for opaque values.
std::string_view ValueTypeName(const Value& v);

// A value of a kind its reader did not accept. Travels as the payload of a core::Error whose
// text is Text(); find it with core::As<TypeError>(err).
class TypeError : public vt::core::ErrorPayload {
 public:
  std::string From;            // where the value came from; may be empty
  std::vector<Type> Expected;  // may be empty
  Type Actual;
  std::string Value;  // the value as shown in the text; may be empty

  // "expected number or string value, got bool from field x (true)"; "unexpected value, got
  // array" when nothing was expected.
  std::string Text() const;
  // An error carrying a copy of this record.
  vt::core::Error ToError() const;
};

// A type error for v. Its Value is v in double quotes for a string, v's plain text for a bool
// or a number, and empty otherwise.
vt::core::Error NewTypeError(const value::Value& v, std::initializer_list<Type> expected = {});
vt::core::Error NewTypeErrorFrom(std::string from, const value::Value& v,
                                 std::initializer_list<Type> expected = {});
TypeError MakeTypeError(std::string from, const value::Value& v, std::vector<Type> expected);

}  // namespace morva::value
