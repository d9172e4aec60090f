#pragma once

// Language environments: what parsing mapping text depends on. An environment names the function
// and method sets a mapping may call, the importer its import statements read through, and the
// nesting limit given to the mappings it parses.
//
// The global environment is built on the process-wide sets and a file importer rooted at the
// working directory; every other environment is derived from one by restriction, another
// importer or other limits. Deriving never changes the environment it starts from. Which sets a
// derived environment shares with its source (so that a registration through one is seen by the
// other) and which it copies:
//
//   operation                             functions       methods         importer   limit
//   the importer operations               shared          shared          new        copied
//   WithMaxMapRecursion                   shared          shared          shared     new
//   WithEvalLimits                        shared          shared          shared     copied
//   OnlyPure                              new table       new table       shared     copied
//   WithoutFunctions / WithoutMethods     new table / shared (and the reverse)       copied
//   Deactivated                           same table      same table      shared     copied

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "morva/internal/tarquish/mapping/executor.h"
#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/parser/grammar.h"
#include "morva/internal/tarquish/query/registry.h"

namespace morva::tarquish {

class Environment;
using EnvironmentPtr = std::shared_ptr<const Environment>;

class Environment {
 public:
  Environment(parser::Context ctx, int64_t max_map_recursion)
      : pCtx(std::move(ctx)), maxMapRecursion(max_map_recursion) {}

  // The process-wide sets themselves (so a registration on it is a global one) and a file
  // importer rooted at the working directory as it is now.
  static EnvironmentPtr GlobalEnvironment();

  // Parses a mapping. A parse failure is the parser's Error record, unchanged. A limit above 0
  // becomes the nesting limit of the executor and of every named mapping of the text.
  vt::core::Result<mapping::ExecutorPtr> NewMapping(std::string_view text) const;
  // Parses an interpolated string.
  vt::core::Result<std::shared_ptr<const field::Expression>> NewField(std::string_view text) const;

  EnvironmentPtr Deactivated() const;
  EnvironmentPtr OnlyPure() const;
  EnvironmentPtr WithoutFunctions(const std::vector<std::string>& names) const;
  EnvironmentPtr WithoutMethods(const std::vector<std::string>& names) const;
  EnvironmentPtr WithImporter(parser::ImporterPtr importer) const;
  EnvironmentPtr WithImporterRelativeToFile(std::string_view path) const;
  EnvironmentPtr WithDisabledImports() const;
  EnvironmentPtr WithCustomImporter(parser::ReadFn fn) const;
  EnvironmentPtr WithMaxMapRecursion(int64_t n) const;
  // The evaluation budget of each run of the mappings parsed from now on (query/budget.h); the
  // nesting limit stays. Every other derivation keeps the budget of its source.
  EnvironmentPtr WithEvalLimits(query::EvalLimits limits) const;

  // Registration into this environment's sets, which others may share.
  vt::core::Error RegisterFunction(query::FunctionSpec spec, query::FunctionCtor ctor) const;
  vt::core::Error RegisterMethod(query::MethodSpec spec, query::MethodCtor ctor) const;

  // In name order.
  void WalkFunctions(
      const std::function<void(const std::string&, const query::FunctionSpec&)>& fn) const;
  void WalkMethods(
      const std::function<void(const std::string&, const query::MethodSpec&)>& fn) const;

  vt::core::Result<std::string> ImportFile(std::string_view path) const;

  const parser::Context& Context() const { return pCtx; }
  int64_t MaxMapRecursion() const { return maxMapRecursion; }
  const query::EvalLimits& EvalLimits() const { return evalLimits; }

 private:
  EnvironmentPtr With(parser::Context ctx) const;

  parser::Context pCtx;
  int64_t maxMapRecursion;
  query::EvalLimits evalLimits;
};

}  // namespace morva::tarquish
