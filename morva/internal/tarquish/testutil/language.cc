#include "morva/internal/tarquish/testutil/language.h"

#include <atomic>
#include <string>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/mapping_parser.h"
#include "morva/internal/tarquish/query/registry.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/tarquish/testutil/builder.h"
#include "morva/internal/tarquish/testutil/standins.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/value/json.h"
#include "morva/internal/value/type.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::testutil {

using query::FunctionContext;
using value::Value;
using vt::core::Error;
using vt::core::Result;

namespace {

// Stops at the first Add that fails and returns its error; plug-ins added before it stay
// registered.
Error RegisterTestPlugins() {
  namespace q = query;
  VT_RETURN_IF_ERROR(q::AllFunctions()->Add(
      q::NewFunctionSpec(q::FunctionCategoryGeneral, "throw", "Fails.")
          .Param(q::ParamString("why", "The error text.")),
      [](const q::ParsedParamsPtr& args) -> Result<FunctionPtr> {
        // Arguments are read while the call is built, so a bad one is a construction failure. The
        // text is then copied into the closure, and the error it describes arises only when the
        // function runs.
        Result<std::string> why = args->FieldString("why");
        if (!why.ok()) return why.error();
        return q::ClosureFunction(
            "function throw",
            [why = *why](const FunctionContext&) -> Result<Value> { return Error(why); });
      }));
  VT_RETURN_IF_ERROR(q::AllFunctions()->Add(
      q::NewFunctionSpec(q::FunctionCategoryGeneral, "uuid_v4", "An identifier.").MarkImpure(),
      q::SimpleFunctionCtor("uuid_v4", [](const FunctionContext&) -> Result<Value> {
        // One counter for the process, incremented before use: the first value is "uuid-1". Later
        // numbers depend on what ran before, so tests should not expect a particular one.
        static std::atomic<int64_t> n{0};
        return Value::String("uuid-" + std::to_string(++n));
      })));
  VT_RETURN_IF_ERROR(q::AllMethods()->Add(
      q::NewMethodSpec("map_each", "Maps each element.")
          .Param(q::ParamQuery("query", "The query to run on each element.", false)),
      [](const FunctionPtr& target, const q::ParsedParamsPtr& args) -> Result<FunctionPtr> {
        // Gives the query itself, not a value, so that it can run again for each element.
        Result<FunctionPtr> fn = args->FieldQuery("query");
        if (!fn.ok()) return fn.error();
        return q::ClosureFunction("method map_each",
                                  [target, fn = *fn](const FunctionContext& ctx) -> Result<Value> {
                                    // The target runs once, in the outer context; only the query
                                    // sees the elements.
                                    Result<Value> v = target->Exec(ctx);
                                    if (!v.ok()) return v.error();
                                    if (!v->is(value::Kind::kArray))
                                      return value::NewTypeError(*v, {value::TArray});
                                    value::Array out;
                                    for (const Value& e : v->array()) {
                                      // The element becomes the context's value, so
                                      // map_each(this.length()) on ["a", "bcd"] gives [1, 3]. The
                                      // first element that fails ends the call with its error, and
                                      // no partial array is returned.
                                      Result<Value> r = fn->Exec(ctx.WithValue(e));
                                      if (!r.ok()) return r.error();
                                      out.push_back(std::move(*r));
                                    }
                                    return Value::MakeArray(std::move(out));
                                  });
      }));
  VT_RETURN_IF_ERROR(q::AllMethods()->Add(
      q::NewMethodSpec("length", "The length of its target."),
      q::SimpleMethodCtor("length", [](const q::ParsedParamsPtr&) -> Result<q::simpleMethod> {
        return q::simpleMethod([](const Value& v, const FunctionContext&) -> Result<Value> {
          if (v.is(value::Kind::kArray)) return Value::Int(static_cast<int64_t>(v.array().size()));
          if (v.is(value::Kind::kObject)) {
            return Value::Int(static_cast<int64_t>(v.object().size()));
          }
          // Text is measured in bytes, not code points: "é" in UTF-8 has length 2.
          if (v.is(value::Kind::kString) || v.is(value::Kind::kBytes)) {
            return Value::Int(static_cast<int64_t>(v.str().size()));
          }
          // Null, numbers and booleans end up here; they have no length and are not converted.
          return value::NewTypeError(v, {value::TString, value::TArray, value::TObject});
        });
      })));
  return {};
}

}  // namespace

const Error& StartLanguage() {
  // Initialising a static runs the lambda once, even with concurrent first callers. The Error is
  // never freed, so the returned reference stays valid until the process ends.
  static const Error* outcome = [] {
    StartupSteps steps;
    // No grammar given: start-up installs the language's own, as a program's start-up does.
    steps.catalogue = RegisterStandInsGlobally;
    steps.plugins.push_back(RegisterTestPlugins);
    return new Error(Register(steps));
  }();
  return *outcome;
}

parser::Context LanguageContext() {
  // Has to come first so that the catalogue and plug-ins are in the global sets. The outcome is
  // not passed on here; a test that needs it calls StartLanguage.
  StartLanguage();
  return parser::GlobalContext().DisabledImports();
}

std::string RunMapping(const parser::Context& ctx, std::string_view mapping,
                       std::string_view input) {
  parser::Result<mapping::ExecutorPtr> exec = parser::ParseMapping(ctx, mapping);
  if (!exec.ok()) {
    // The position is counted in the text that was parsed, so the same mapping is converted to
    // runes again.
    return "Parse(" + exec.Err->ErrorAtPosition(text::Runes::FromUTF8(mapping)) + ")";
  }
  message::Batch batch({message::Part(value::Bytes(input))});
  Result<std::optional<message::Part>> out = exec.Payload->MapPart(0, batch);
  if (!out.ok()) return "Error(" + out.error().message() + ")";
  // An empty optional is a success without a message, so it can be told apart only after the error
  // check.
  if (!out->has_value()) return "<Message deleted>";
  // Mapping can succeed and the result still fail to turn into bytes; that gives the same
  // "Error(...)" form.
  Result<value::Bytes> bytes = (*out)->AsBytesChecked();
  if (!bytes.ok()) return "Error(" + bytes.error().message() + ")";
  return bytes->str();
}

}  // namespace morva::tarquish::testutil
