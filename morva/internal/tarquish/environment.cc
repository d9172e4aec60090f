/*
 * Derives language environments from one another and parses text under them. A derivation builds a
 * new Environment around an adjusted copy of the parser context and carries the remaining limits
 * over, so the receiver keeps its own state. The function and method sets sit behind pointers in
 * that context, so environments holding the same set see each other's registrations. Parsing goes
 * through the installed grammar, and limits are put on an executor only after its text has parsed.
 */
#include "morva/internal/tarquish/environment.h"

#include <utility>

namespace morva::tarquish {

using vt::core::Error;
using vt::core::Result;

EnvironmentPtr Environment::GlobalEnvironment() {
  return std::make_shared<const Environment>(parser::GlobalContext(), 0);
}

Result<mapping::ExecutorPtr> Environment::NewMapping(std::string_view text) const {
  const parser::Grammar* g = parser::InstalledGrammar();
  if (g == nullptr) return parser::ErrNoGrammar();
  Result<mapping::ExecutorPtr> exec = g->ParseMapping(pCtx, text);
  if (!exec.ok()) return exec.error();
  // A limit of 0 or below skips the setter and leaves the executor's own default in force; a limit
  // of 10 replaces it. The evaluation limits have no such condition and are always handed over.
  if (maxMapRecursion > 0) (*exec)->SetMaxMapRecursion(maxMapRecursion);
  (*exec)->SetEvalLimits(evalLimits);
  return exec;
}

Result<std::shared_ptr<const field::Expression>> Environment::NewField(
    std::string_view text) const {
  const parser::Grammar* g = parser::InstalledGrammar();
  if (g == nullptr) return parser::ErrNoGrammar();
  return g->ParseField(pCtx, text);
}

// The constructor takes only the context and the nesting limit, so the evaluation limits must be
// copied by hand, or the result would fall back to default ones. The object is built non-const for
// that assignment and becomes const on return.
EnvironmentPtr Environment::With(parser::Context ctx) const {
  auto env = std::make_shared<Environment>(std::move(ctx), maxMapRecursion);
  env->evalLimits = evalLimits;
  return env;
}

EnvironmentPtr Environment::Deactivated() const { return With(pCtx.Deactivated()); }

EnvironmentPtr Environment::OnlyPure() const {
  parser::Context c = pCtx;
  c.Functions = pCtx.Functions->OnlyPure();
  c.Methods = pCtx.Methods->OnlyPure();
  return With(std::move(c));
}

EnvironmentPtr Environment::WithoutFunctions(const std::vector<std::string>& names) const {
  parser::Context c = pCtx;
  // An empty list still yields a separate table, which makes this a way to get a private copy of
  // the functions.
  c.Functions = pCtx.Functions->Without(names);
  return With(std::move(c));
}

EnvironmentPtr Environment::WithoutMethods(const std::vector<std::string>& names) const {
  parser::Context c = pCtx;
  c.Methods = pCtx.Methods->Without(names);
  return With(std::move(c));
}

EnvironmentPtr Environment::WithImporter(parser::ImporterPtr importer) const {
  return With(pCtx.WithImporter(std::move(importer)));
}

EnvironmentPtr Environment::WithImporterRelativeToFile(std::string_view path) const {
  return With(pCtx.WithImporterRelativeToFile(path));
}

EnvironmentPtr Environment::WithDisabledImports() const { return With(pCtx.DisabledImports()); }

EnvironmentPtr Environment::WithCustomImporter(parser::ReadFn fn) const {
  return With(pCtx.CustomImporter(std::move(fn)));
}

EnvironmentPtr Environment::WithMaxMapRecursion(int64_t n) const {
  // Does not go through With, which would carry over the old nesting limit instead of n.
  auto env = std::make_shared<Environment>(pCtx, n);
  env->evalLimits = evalLimits;
  return env;
}

EnvironmentPtr Environment::WithEvalLimits(query::EvalLimits limits) const {
  auto env = std::make_shared<Environment>(pCtx, maxMapRecursion);
  env->evalLimits = limits;
  return env;
}

// Can be const because the write lands in the set behind the pointer, not in the environment
// itself. The registry's refusal is returned to the caller.
Error Environment::RegisterFunction(query::FunctionSpec spec, query::FunctionCtor ctor) const {
  return pCtx.Functions->Add(std::move(spec), std::move(ctor));
}

Error Environment::RegisterMethod(query::MethodSpec spec, query::MethodCtor ctor) const {
  return pCtx.Methods->Add(std::move(spec), std::move(ctor));
}

void Environment::WalkFunctions(
    const std::function<void(const std::string&, const query::FunctionSpec&)>& fn) const {
  // No sorting happens here: the order is the one Docs returns.
  for (const query::FunctionSpec& spec : pCtx.Functions->Docs()) fn(spec.Name, spec);
}

void Environment::WalkMethods(
    const std::function<void(const std::string&, const query::MethodSpec&)>& fn) const {
  for (const query::MethodSpec& spec : pCtx.Methods->Docs()) fn(spec.Name, spec);
}

Result<std::string> Environment::ImportFile(std::string_view path) const {
  return pCtx.ImportFile(path);
}

}  // namespace morva::tarquish
