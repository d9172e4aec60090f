#include "morva/internal/tarquish/testutil/startup.h"

#include <memory>

#include "morva/internal/tarquish/query/registry.h"
#include "morva/internal/tarquish/startup.h"
#include "morva/internal/tarquish/testutil/grammar.h"
#include "morva/internal/tarquish/testutil/standins.h"

namespace morva::tarquish::testutil {

const vt::core::Error& StartTestLanguage(bool seal) {
  // Only the first call's seal counts: StartTestLanguage(true) after a plain StartTestLanguage()
  // returns the earlier outcome and seals nothing.
  static const vt::core::Error* outcome = [seal] {
    StartupSteps steps;
    steps.grammar = std::make_shared<TestGrammar>();
    steps.catalogue = RegisterStandInsGlobally;
    steps.plugins.push_back([] {
      return query::registerSimpleFunction(
          query::NewFunctionSpec(query::FunctionCategoryPlugin, "late_fn", "Registered late."),
          [](const query::FunctionContext&) -> vt::core::Result<value::Value> {
            return value::Value::String("late");
          });
    });
    return new vt::core::Error(seal ? Start(steps) : Register(steps));
  }();
  return *outcome;
}

}  // namespace morva::tarquish::testutil
