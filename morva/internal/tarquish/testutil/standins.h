#pragma once

// Stand-ins for the built-in catalogue in tests, registered through the registry's real Add:
//   methods  get, map, not (the engine's own constructors), uppercase, capitalize (simple string
//            methods), apply (runs a named mapping on its target);
//   functions deleted (the delete marker), impure_now (impure: a counter), content (category
//            "Message Info": the raw bytes of the message being mapped), batch_size (the number
//            of messages in the batch, -1 without one).

#include <cstdint>

#include "morva/internal/tarquish/parser/context.h"
#include "morva/internal/tarquish/query/registry.h"
#include "pkg/core/error.h"

namespace morva::tarquish::testutil {

vt::core::Error RegisterStandIns(query::FunctionSet& functions, query::MethodSet& methods);
// Into AllFunctions and AllMethods: the test catalogue of a start-up.
vt::core::Error RegisterStandInsGlobally();

// A context over new sets holding only the stand-ins, with imports disabled.
parser::Context StandInContext();

// How many times impure_now has run.
int64_t ImpureCalls();

}  // namespace morva::tarquish::testutil
