/*
 * Builds mapping pieces directly, without parsing mapping text. The query helpers return nodes,
 * MappingBuilder pairs them with tails of its text as statements, and its build methods hand these
 * to an executor together with the shared map table. Failures go two ways: Die aborts the test
 * binary where a broken fixture makes going on pointless, while the Call helpers return the error
 * so that a test can check it.
 */
#include "morva/internal/tarquish/testutil/builder.h"

#include <cstdio>
#include <cstdlib>

#include "morva/internal/tarquish/mapping/statement.h"
#include "morva/internal/tarquish/query/params.h"
#include "morva/internal/value/json.h"

namespace morva::tarquish::testutil {

using vt::core::Result;

namespace {

// Needs no test assertion, so it works in helpers that return a value; as it does not return,
// callers can dereference their result right after the check.
[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "test builder: %s\n", what.c_str());
  std::abort();
}

}  // namespace

FunctionPtr Lit(Value v) { return query::NewLiteralFunction("", std::move(v)); }
FunctionPtr Int(int64_t i) { return Lit(Value::Int(i)); }
FunctionPtr Uint(uint64_t u) { return Lit(Value::Uint(u)); }
FunctionPtr Float(double f) { return Lit(Value::Float(f)); }
FunctionPtr Str(std::string_view s) { return Lit(Value::String(s)); }
FunctionPtr Bool(bool b) { return Lit(Value::Bool(b)); }
FunctionPtr Null() { return Lit(Value()); }
FunctionPtr This(std::string_view path) { return query::NewFieldFunction(path); }
FunctionPtr Root(std::string_view path) { return query::NewRootFieldFunction(path); }
FunctionPtr Named(std::string_view name, std::string_view path) {
  return query::NewNamedContextFieldFunction(name, path);
}
FunctionPtr Meta(std::string_view key) { return query::NewMetaFunction(key); }
FunctionPtr Var(std::string_view name) { return query::NewVarFunction(name); }

FunctionPtr Fail(std::string text) {
  // Construction succeeds and the error appears at each evaluation. text is captured by copy
  // because the node outlives this call.
  return query::ClosureFunction(
      "failing query",
      [text](const query::FunctionContext&) -> Result<Value> { return vt::core::Error(text); });
}

FunctionPtr Arith(std::vector<FunctionPtr> terms, std::vector<Op> ops) {
  Result<FunctionPtr> f = query::NewArithmeticExpression(std::move(terms), std::move(ops));
  if (!f.ok()) Die("arithmetic: " + f.error().message());
  return *f;
}

FunctionPtr Lambda(std::string name, FunctionPtr body) {
  return query::NewNamedContextFunction(std::move(name), std::move(body));
}

namespace {

// Wraps each argument as a query, literals included: Int(1) is passed on as a function value, not
// as the number 1.
std::vector<Value> AsArgs(std::vector<FunctionPtr> args) {
  std::vector<Value> out;
  out.reserve(args.size());
  for (FunctionPtr& a : args) out.push_back(query::FunctionValue(std::move(a)));
  return out;
}

}  // namespace

// The name is looked up first, then the arguments are checked by position, then the node is built;
// the first error ends the call.
Result<FunctionPtr> CallFunction(const parser::Context& ctx, std::string_view name,
                                 std::vector<FunctionPtr> args) {
  auto [params, err] = ctx.Functions->Params(name);
  if (err) return err;
  std::vector<Value> values = AsArgs(std::move(args));
  Result<query::ParsedParamsPtr> parsed = params.PopulateNameless(values);
  if (!parsed.ok()) return parsed.error();
  return ctx.InitFunction(name, *parsed);
}

Result<FunctionPtr> CallFunctionNamed(const parser::Context& ctx, std::string_view name,
                                      std::map<std::string, FunctionPtr> args) {
  auto [params, err] = ctx.Functions->Params(name);
  if (err) return err;
  std::map<std::string, Value> named;
  // The keys of args are unique, so emplace drops nothing.
  for (auto& [k, v] : args) named.emplace(k, query::FunctionValue(std::move(v)));
  Result<query::ParsedParamsPtr> parsed = params.PopulateNamed(named);
  if (!parsed.ok()) return parsed.error();
  return ctx.InitFunction(name, *parsed);
}

// Takes the same path as CallFunction but through the method set; target goes straight to
// InitMethod and is not among the checked arguments.
Result<FunctionPtr> CallMethod(const parser::Context& ctx, FunctionPtr target,
                               std::string_view name, std::vector<FunctionPtr> args) {
  auto [params, err] = ctx.Methods->Params(name);
  if (err) return err;
  std::vector<Value> values = AsArgs(std::move(args));
  Result<query::ParsedParamsPtr> parsed = params.PopulateNameless(values);
  if (!parsed.ok()) return parsed.error();
  return ctx.InitMethod(name, target, *parsed);
}

MappingBuilder::MappingBuilder(std::string_view text, std::string annotation)
    : input_(text::Runes::FromUTF8(text)), annotation_(std::move(annotation)) {}

text::Runes MappingBuilder::LineTail(int line) const {
  size_t pos = 0;
  for (int l = 1; l < line; ++l) {
    const size_t feed = input_.view().find(U'\n', pos);
    if (feed == std::u32string_view::npos) Die("no such line in the mapping text");
    pos = feed + 1;
  }
  return input_.Tail(pos);
}

MappingBuilder& MappingBuilder::Assign(int line, std::string_view path, FunctionPtr query) {
  return Add(mapping::NewSingleStatement(
      LineTail(line), mapping::NewJSONAssignment(query::DotPathToSlice(path)), std::move(query)));
}

MappingBuilder& MappingBuilder::AssignMeta(int line, std::optional<std::string> key,
                                           FunctionPtr query) {
  return Add(mapping::NewSingleStatement(LineTail(line), mapping::NewMetaAssignment(std::move(key)),
                                         std::move(query)));
}

MappingBuilder& MappingBuilder::Let(int line, std::string name, FunctionPtr query) {
  return Add(mapping::NewSingleStatement(LineTail(line), mapping::NewVarAssignment(std::move(name)),
                                         std::move(query)));
}

// The statements stay in the builder, so a later build repeats them along with those added since.
mapping::ExecutorPtr MappingBuilder::Build() const {
  return mapping::NewExecutor(annotation_, input_, maps_, statements_);
}

mapping::ExecutorPtr MappingBuilder::BuildNamed(const std::string& name) {
  mapping::ExecutorPtr e = mapping::NewExecutor("map " + name, input_, maps_, statements_);
  maps_->Set(name, e);
  named_.push_back(e);
  return e;
}

mapping::ExecutorPtr Mapping(std::string_view path, FunctionPtr query) {
  // The statement gets empty text and the executor a null map table, so query should not rely on
  // named mappings.
  return mapping::NewExecutor(
      "", {}, nullptr,
      {mapping::NewSingleStatement({}, mapping::NewJSONAssignment(query::DotPathToSlice(path)),
                                   std::move(query))});
}

Value JSON(std::string_view text) {
  Result<Value> v = value::DecodeJSON(text);
  if (!v.ok()) Die("JSON: " + v.error().message());
  return *v;
}

std::string ToJSON(const Value& v) {
  Result<std::string> s = value::EncodeJSON(v);
  // An encoding error comes back as text in angle brackets, so a comparison fails with the reason
  // in view instead of aborting.
  return s.ok() ? *s : "<" + s.error().message() + ">";
}

}  // namespace morva::tarquish::testutil
