/*
 * Runs the registration steps in order and then closes the process-wide sets. Start calls Register
 * and goes on to SealGlobalSets only if that succeeds, so a failed step leaves the sets unsealed,
 * and nothing here undoes the earlier registrations. Errors from the catalogue and the plug-ins
 * are wrapped with the stage that failed.
 */
#include "morva/internal/tarquish/startup.h"

#include <atomic>

#include "morva/internal/tarquish/parser/tarquish_grammar.h"
#include "morva/internal/tarquish/plugins/dynamic.h"
#include "morva/internal/tarquish/query/catalogue.h"
#include "morva/internal/tarquish/query/registry.h"
#include "pkg/core/sprintf.h"

namespace morva::tarquish {

using vt::core::Error;

StartupSteps DefaultSteps() {
  StartupSteps steps;
  steps.catalogue = query::RegisterCatalogueGlobally;
  return steps;
}

Error Register(const StartupSteps& steps) {
  if (steps.grammar != nullptr) {
    VT_RETURN_IF_ERROR(parser::InstallGrammar(steps.grammar));
  } else if (parser::InstalledGrammar() == nullptr) {
    VT_RETURN_IF_ERROR(parser::InstallGrammar(parser::NewTarquishGrammar()));
  }
  if (steps.catalogue) {
    if (Error err = steps.catalogue(); err) {
      return vt::core::Errorf("registering the built-in functions and methods: %w", err);
    }
  }
  if (Error err = plugins::Register(); err) {
    return vt::core::Errorf("registering the method tarquish: %w", err);
  }
  for (const auto& plugin : steps.plugins) {
    if (Error err = plugin(); err) return vt::core::Errorf("registering a plug-in: %w", err);
  }
  return {};
}

void SealGlobalSets() {
  query::AllFunctions()->Seal();
  query::AllMethods()->Seal();
}

Error Start(const StartupSteps& steps) {
  static std::atomic<bool> started{false};
  // The exchange lets one caller through even when threads race. The flag stays set after a
  // failure, so Start cannot be retried.
  if (started.exchange(true)) return Error("the mapping language has already been started");
  VT_RETURN_IF_ERROR(Register(steps));
  SealGlobalSets();
  return {};
}

}  // namespace morva::tarquish
