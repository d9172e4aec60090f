#pragma once

// The start-up of the mapping language, explicit and in a fixed order. Nothing registers itself
// from a static initialiser: the program calls Start once, before any mapping is parsed.

#include <functional>
#include <memory>
#include <vector>

#include "morva/internal/tarquish/parser/grammar.h"
#include "pkg/core/error.h"

namespace morva::tarquish {

struct StartupSteps {
  // The grammar, installed first; without one, the mapping language's own grammar (unless a
  // grammar is installed already).
  std::shared_ptr<const parser::Grammar> grammar;
  // Registers the built-in functions and methods into the process-wide sets.
  std::function<vt::core::Error()> catalogue;
  // Plug-in packages, in order, each registering through the public environment.
  std::vector<std::function<vt::core::Error()>> plugins;
};

// The program's start-up: the language's own grammar and the built-in catalogue, no plug-ins.
StartupSteps DefaultSteps();

// Installs the grammar, registers the built-ins, then the dynamic mapping method (whose snapshot
// therefore holds exactly the built-ins), then the plug-ins. The first failure is returned, and
// the program must not go on to parse.
vt::core::Error Register(const StartupSteps& steps);
// From now on AllFunctions and AllMethods refuse registrations.
void SealGlobalSets();
// Register, then SealGlobalSets; runs once per process (a second call fails).
vt::core::Error Start(const StartupSteps& steps);

}  // namespace morva::tarquish
