/*
 * Registers a method that parses mapping text into an executor and runs it on the value its target
 * yields. Register builds one restricted parser context and hands it to a constructor callback,
 * which checks, charges for and parses the text and returns a closure. When the closure runs, it
 * evaluates the target in the caller's context and gives the value to RunDynamic, which executes
 * the parsed mapping in a context of its own.
 */
#include "morva/internal/tarquish/plugins/dynamic.h"

#include <memory>
#include <string>
#include <utility>

#include "morva/internal/message/batch.h"
#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/grammar.h"
#include "morva/internal/tarquish/query/registry.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish::plugins {

using query::FunctionContext;
using query::FunctionPtr;
using value::Value;
using vt::core::Error;
using vt::core::Result;

namespace {

// The example strings alternate input and expected output, and the tests run each pair, so an
// output must match the serialised result byte for byte.
query::MethodSpec Spec() {
  query::ExampleSpec example = query::NewExampleSpec(
      "root.body = this.body.tarquish(this.mapping)", "",
      {R"j({"body":{"foo":"hello world"},"mapping":"root.foo = this.foo.uppercase()"})j",
       R"j({"body":{"foo":"HELLO WORLD"}})j",
       R"j({"body":{"foo":"hello world 2"},"mapping":"root.foo = this.foo.capitalize()"})j",
       R"j({"body":{"foo":"Hello World 2"}})j"});
  return query::NewMethodSpec(
             "tarquish",
             "Executes an argument Tarquish mapping on the target. This method can be used in "
             "order to execute dynamic mappings. Imports and functions that interact with the "
             "environment, such as `file` and `env`, or that access message information directly, "
             "such as `content` or `json`, are not enabled for dynamic Tarquish mappings.")
      .Beta()
      .InCategory(query::MethodCategoryParsing, "", {example})
      .Param(query::ParamString("mapping", "The mapping to execute."));
}

// What parsing a text of n bytes is charged: a step per byte, and the bytes of the tree, taken
// as kParsedBytesPerTextByte per byte of text.
constexpr uint64_t kParsedBytesPerTextByte = 16;

Result<Value> RunDynamic(const mapping::Executor& exec, const Value& target,
                         const FunctionContext& caller) {
  // fresh keeps pointers to vars and empty, so both must live until Exec returns.
  query::VarTable vars;
  message::Batch empty;
  FunctionContext fresh;
  // Nothing of the caller is carried over but what it may still spend.
  fresh.Budget = caller.Budget;
  // Named maps resolve against those the parsed text itself defines.
  fresh.Maps = &exec.Maps();
  fresh.Vars = &vars;
  fresh.Index = 0;
  fresh.MsgBatch = &empty;
  return exec.Exec(fresh.WithValue(target));
}

}  // namespace

Error Register() {
  // This must come before the Add at the end, or the snapshot could hold the method itself and
  // dynamic text could call it recursively.
  const parser::Context dynamic(query::AllFunctions()->OnlyPure()->NoMessage(),
                                query::AllMethods()->OnlyPure(), parser::NewDisabledImporter());
  auto ctor = [dynamic](const FunctionPtr& target,
                        const query::ParsedParamsPtr& args) -> Result<FunctionPtr> {
    Result<std::string> text = args->FieldString("mapping");
    if (!text.ok()) return text.error();
    // Checked before the charge and the parse, so oversized text costs neither. Text of exactly
    // 262144 bytes passes; a text of 1000 bytes is then charged 1000 steps and 16000 bytes.
    if (text->size() > kMaxDynamicMappingBytes) {
      return vt::core::Errorf("mapping of %v bytes exceeds the %v bytes a dynamic mapping may hold",
                              text->size(), kMaxDynamicMappingBytes);
    }
    // Text from the message is parsed anew by each run, which pays for the parse.
    VT_RETURN_IF_ERROR(query::ChargeConstruction(static_cast<int64_t>(text->size()),
                                                 text->size() * kParsedBytesPerTextByte));
    const parser::Grammar* grammar = parser::InstalledGrammar();
    if (grammar == nullptr) return parser::ErrNoGrammar();
    Result<mapping::ExecutorPtr> exec = grammar->ParseMapping(dynamic, *text);
    if (!exec.ok()) return exec.error();
    // Shared ownership keeps the executor alive in the closure after this callback returns, so
    // repeated Exec calls reuse one parse.
    std::shared_ptr<const mapping::Executor> parsed = std::move(exec).value();
    return query::ClosureFunction(
        "method tarquish",
        [target, parsed](const FunctionContext& ctx) -> Result<Value> {
          // The target still sees the caller's message, variables and metadata; only its value
          // crosses into the sealed run.
          Result<Value> v = target->Exec(ctx);
          if (!v.ok()) return v.error();
          return RunDynamic(*parsed, *v, ctx);
        },
        [target](const query::TargetsContext& ctx) { return target->QueryTargets(ctx); });
  };
  return query::AllMethods()->Add(Spec(), std::move(ctor));
}

}  // namespace morva::tarquish::plugins
