#pragma once

// The errors shared by the whole mapping engine. Each is a core::Error whose payload is one of
// the records below, found along a chain of wrapped errors with core::As<T>.

#include <string>
#include <string_view>

#include "morva/internal/tarquish/query/function.h"
#include "morva/internal/value/value.h"
#include "pkg/core/error.h"

namespace morva::tarquish::query {

// A query needed the current value and there was none. Text "context was undefined", or
// "context was undefined, unable to reference `a.b`" naming the field.
class ErrNoContext : public vt::core::ErrorPayload {
 public:
  std::string FieldName;
};
Error NewErrNoContext(std::string field_name = {});

// An error attributed to the query that failed. Text "<annotation>: <error>"; wraps the error.
class errFrom : public vt::core::ErrorPayload {
 public:
  FunctionPtr from;
};

// An operator met operands it cannot combine. Text "cannot add types number (from field
// `this.a`) and string (from string literal)".
class TypeMismatch : public vt::core::ErrorPayload {
 public:
  FunctionPtr Lfn;
  FunctionPtr Rfn;
  std::string Left;
  std::string Right;
  std::string Operation;
};
// Left and Right are the type names of the two values.
Error NewTypeMismatch(std::string_view operation, const FunctionPtr& lfn, const FunctionPtr& rfn,
                      const value::Value& left, const value::Value& right);

// A call of a name the set does not hold: "unrecognised function 'x'", "unrecognised method 'x'".
class badFunctionErr : public vt::core::ErrorPayload {
 public:
  std::string name;
};
class badMethodErr : public vt::core::ErrorPayload {
 public:
  std::string name;
};
Error NewBadFunctionErr(std::string name);
Error NewBadMethodErr(std::string name);

// Names the failing query in err, once: a type error without a source gets from's annotation as
// its source (in a new error, errors being immutable); a type mismatch, and an error that
// already carries an errFrom anywhere in its chain, come back unchanged; any other error is
// wrapped in a new errFrom.
Error ErrFrom(const Error& err, const FunctionPtr& from);

// "<annotation> resolved to a non-boolean value <v> (<kind>)": a condition that gave v.
Error NewNonBooleanError(const Function& cond, const value::Value& v);

// The type name of a value as type errors print it ("number", "query expression", ...).
std::string TypeName(const value::Value& v);

// Texts of the kinds of value for %T in messages ("int64", "string", "null", ...).
std::string_view RepresentationName(const value::Value& v);

// A value as %v prints it in messages: text unchanged, numbers in decimal, containers as JSON.
std::string FormatValue(const value::Value& v);

}  // namespace morva::tarquish::query
