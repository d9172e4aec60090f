/*
 * Provides a small catalogue of methods and functions with predictable results. RegisterStandIns
 * adds them to the sets it is given: new ones for StandInContext, the process-wide ones for
 * RegisterStandInsGlobally. Constructors work in two stages, reading arguments when a call is
 * built and computing values when the resulting function runs with a FunctionContext. The counter
 * behind impure_now is shared by all these sets.
 */
#include "morva/internal/tarquish/testutil/standins.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/query/methods.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::testutil {

using query::FunctionContext;
using query::FunctionPtr;
using value::Value;
using vt::core::Error;
using vt::core::Result;

namespace {

// Nothing resets this, so a test should compare two readings of ImpureCalls rather than expect an
// absolute number.
std::atomic<int64_t> g_impure_calls{0};

// Returns a copy, which callers change in place without touching the value. Bytes are accepted as
// well as strings; other kinds give a type error instead of being converted.
Result<std::string> TextOf(const Value& v) {
  if (!v.is(value::Kind::kString) && !v.is(value::Kind::kBytes)) {
    return value::NewTypeError(v, {value::TString});
  }
  return v.str().str();
}

Result<Value> Uppercase(const Value& v, const FunctionContext&) {
  Result<std::string> s = TextOf(v);
  if (!s.ok()) return s.error();
  for (char& c : *s) {
    // Only ASCII letters change. The bytes of a multi-byte UTF-8 character lie outside 'a' to 'z',
    // so "né" becomes "Né" and stays valid.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Value::String(std::move(*s));
}

Result<Value> Capitalize(const Value& v, const FunctionContext&) {
  Result<std::string> s = TextOf(v);
  if (!s.ok()) return s.error();
  bool start = true;
  for (char& c : *s) {
    if (start && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    // Only a space starts a new word, and letters inside a word keep their case: "foo bar-baz"
    // becomes "Foo Bar-baz", and "fOO" becomes "FOO".
    start = c == ' ';
  }
  return Value::String(std::move(*s));
}

Result<FunctionPtr> ApplyCtor(const FunctionPtr& target, const query::ParsedParamsPtr& args) {
  Result<std::string> name = args->FieldString("mapping");
  if (!name.ok()) return name.error();
  // The map is looked up when the function runs, so a map may apply itself or one added later. For
  // the same reason the query targets reported are those of the target alone, without those of the
  // named map.
  return query::ClosureFunction(
      "method apply",
      [target, name = *name](const FunctionContext& ctx) -> Result<Value> {
        // The target runs before the lookup, so its error wins over a missing map.
        Result<Value> v = target->Exec(ctx);
        if (!v.ok()) return v.error();
        // A context without a map table is treated like an unknown name.
        FunctionPtr m = ctx.Maps == nullptr ? nullptr : ctx.Maps->Get(name);
        if (m == nullptr) return vt::core::Errorf("map %v was not found", name);
        // The target's value becomes "this" inside the named map.
        return m->Exec(ctx.WithValue(*v));
      },
      [target](const query::TargetsContext& ctx) { return target->QueryTargets(ctx); });
}

}  // namespace

int64_t ImpureCalls() { return g_impure_calls.load(); }

// Returns at the first Add that fails; entries added before it remain in the sets.
Error RegisterStandIns(query::FunctionSet& functions, query::MethodSet& methods) {
  namespace q = query;
  VT_RETURN_IF_ERROR(methods.Add(q::NewMethodSpec("get", "Extracts the value at a path.")
                                     .InCategory(q::MethodCategoryObjectAndArray, "")
                                     .Param(q::ParamString("path", "A dot path.")),
                                 q::getMethodCtor));
  VT_RETURN_IF_ERROR(methods.Add(
      q::NewHiddenMethodSpec("map").Param(q::ParamQuery("query", "", false)), q::mapMethod));
  VT_RETURN_IF_ERROR(methods.Add(q::NewHiddenMethodSpec("not"), q::notMethodCtor));
  VT_RETURN_IF_ERROR(methods.Add(
      q::NewMethodSpec("uppercase", "Upper case.").InCategory(q::MethodCategoryStrings, ""),
      q::SimpleMethodCtor("uppercase", [](const q::ParsedParamsPtr&) -> Result<q::simpleMethod> {
        return q::simpleMethod(Uppercase);
      })));
  VT_RETURN_IF_ERROR(methods.Add(
      q::NewMethodSpec("capitalize", "Capitalises words.").InCategory(q::MethodCategoryStrings, ""),
      q::SimpleMethodCtor("capitalize", [](const q::ParsedParamsPtr&) -> Result<q::simpleMethod> {
        return q::simpleMethod(Capitalize);
      })));
  VT_RETURN_IF_ERROR(methods.Add(q::NewMethodSpec("apply", "Applies a named mapping.")
                                     .Param(q::ParamString("mapping", "The mapping's name.")),
                                 ApplyCtor));

  VT_RETURN_IF_ERROR(functions.Add(
      q::NewFunctionSpec(q::FunctionCategoryGeneral, "deleted", "The delete marker."),
      q::SimpleFunctionCtor(
          "deleted", [](const FunctionContext&) -> Result<Value> { return Value::Delete(); })));
  VT_RETURN_IF_ERROR(functions.Add(
      q::NewFunctionSpec(q::FunctionCategoryEnvironment, "impure_now", "A counter.").MarkImpure(),
      q::SimpleFunctionCtor("impure_now", [](const FunctionContext&) -> Result<Value> {
        // fetch_add gives the count before this run, so adding 1 makes the first result 1, in step
        // with ImpureCalls.
        return Value::Int(g_impure_calls.fetch_add(1) + 1);
      })));
  VT_RETURN_IF_ERROR(functions.Add(
      q::NewFunctionSpec(q::FunctionCategoryMessage, "content", "The raw message."),
      q::SimpleFunctionCtor("content", [](const FunctionContext& ctx) -> Result<Value> {
        if (ctx.MsgBatch == nullptr) return Error("no message to read");
        // Index picks the message being mapped out of the batch, and its content comes back as
        // bytes, not as a parsed document.
        return Value::ByteString(ctx.MsgBatch->Get(ctx.Index).AsBytes());
      })));
  VT_RETURN_IF_ERROR(functions.Add(
      q::NewFunctionSpec(q::FunctionCategoryGeneral, "batch_size", "Messages in the batch."),
      q::SimpleFunctionCtor("batch_size", [](const FunctionContext& ctx) -> Result<Value> {
        // The -1 keeps a missing batch distinct from an empty one, which gives 0.
        return Value::Int(ctx.MsgBatch == nullptr ? -1 : static_cast<int64_t>(ctx.MsgBatch->Len()));
      })));
  return {};
}

parser::Context StandInContext() {
  // New sets at each call, so what a test adds to one context does not show up in another.
  auto functions = query::FunctionSet::New();
  auto methods = query::MethodSet::New();
  Error err = RegisterStandIns(*functions, *methods);
  if (err) {
    std::fprintf(stderr, "stand-ins: %s\n", err.message().c_str());
    // The return type has no room for an error, so a failed registration stops the test process
    // after printing the cause.
    std::abort();
  }
  return parser::Context(functions, methods, parser::NewDisabledImporter());
}

Error RegisterStandInsGlobally() {
  // StartLanguage and StartTestLanguage both use this as their catalogue step, so they fill the
  // same global sets.
  return RegisterStandIns(*query::AllFunctions(), *query::AllMethods());
}

}  // namespace morva::tarquish::testutil
