/*
 * Builds the errors that mapping queries report and the value texts quoted in them. The
 * constructors that carry a record fill it first and derive the message from its fields, so code
 * reading the record and people reading the text see the same names. ErrFrom then adds the failing
 * query's annotation to an error on its way up, relying on the record types to tell whether a
 * source is already named.
 */
#include "morva/internal/tarquish/query/errors.h"

#include <memory>
#include <utility>

#include "morva/internal/value/coerce.h"
#include "morva/internal/value/numbers.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::query {

using value::Kind;

Error NewErrNoContext(std::string field_name) {
  auto p = std::make_shared<ErrNoContext>();
  p->FieldName = std::move(field_name);
  std::string text = p->FieldName.empty()
                         ? std::string("context was undefined")
                         : "context was undefined, unable to reference `" + p->FieldName + "`";
  return Error::WithPayload(std::move(text), std::move(p));
}

// Both functions must be non-null, since their annotations go into the text. The record shares
// ownership of them, so they stay alive as long as the error does.
Error NewTypeMismatch(std::string_view operation, const FunctionPtr& lfn, const FunctionPtr& rfn,
                      const value::Value& left, const value::Value& right) {
  auto p = std::make_shared<TypeMismatch>();
  p->Lfn = lfn;
  p->Rfn = rfn;
  p->Left = TypeName(left);
  p->Right = TypeName(right);
  p->Operation = std::string(operation);
  std::string text =
      vt::core::Sprintf("cannot %v types %v (from %v) and %v (from %v)", p->Operation, p->Left,
                        lfn->Annotation(), p->Right, rfn->Annotation());
  return Error::WithPayload(std::move(text), std::move(p));
}

Error NewBadFunctionErr(std::string name) {
  auto p = std::make_shared<badFunctionErr>();
  p->name = std::move(name);
  std::string text = "unrecognised function '" + p->name + "'";
  return Error::WithPayload(std::move(text), std::move(p));
}

Error NewBadMethodErr(std::string name) {
  auto p = std::make_shared<badMethodErr>();
  p->name = std::move(name);
  std::string text = "unrecognised method '" + p->name + "'";
  return Error::WithPayload(std::move(text), std::move(p));
}

// The innermost query wins: "boom" becomes "A: boom" at query A, and a later call for query B
// returns that unchanged because As finds the errFrom in the chain.
Error ErrFrom(const Error& err, const FunctionPtr& from) {
  if (!err) return err;
  if (const auto* te = dynamic_cast<const value::TypeError*>(err.payload())) {
    if (!te->From.empty()) return err;
    // Only From changes in the copy; ToError then makes a new error from it.
    value::TypeError named = *te;
    named.From = from->Annotation();
    return named.ToError();
  }
  if (dynamic_cast<const TypeMismatch*>(err.payload()) != nullptr) return err;
  if (vt::core::As<errFrom>(err) != nullptr) return err;
  auto p = std::make_shared<errFrom>();
  p->from = from;
  std::string text = from->Annotation() + ": " + err.message();
  return Error::WithPayload(std::move(text), std::move(p), err);
}

// Carries no record of its own, just text such as "number literal resolved to a non-boolean value
// 1 (int64)".
Error NewNonBooleanError(const Function& cond, const value::Value& v) {
  return vt::core::Errorf("%v resolved to a non-boolean value %v (%v)", cond.Annotation(),
                          FormatValue(v), RepresentationName(v));
}

std::string TypeName(const value::Value& v) { return std::string(value::ITypeOf(v)); }

std::string_view RepresentationName(const value::Value& v) { return value::ValueTypeName(v); }

std::string FormatValue(const value::Value& v) {
  // Deletion, nothing and query values get fixed words or an annotation here; the remaining kinds
  // share the ordinary string conversion.
  switch (v.kind()) {
    case Kind::kFloat:
      return value::FormatFloat(v.float_value());
    case Kind::kDelete:
      return "delete";
    case Kind::kNothing:
      return "nothing";
    case Kind::kQuery:
      return v.query()->Annotation();
    default:
      return value::IToString(v);
  }
}

}  // namespace morva::tarquish::query
