#pragma once

// The start-up of the mapping language for tests: the test grammar, the stand-in catalogue, the
// dynamic method's snapshot, then one plug-in registered after it (late_fn, a pure function giving
// "late"). The global sets are left open, so tests can register into them as start-up code would;
// Seal is the sealed test binary's business.

#include "pkg/core/error.h"

namespace morva::tarquish::testutil {

// Runs the start-up once per process and returns its outcome (the same at every call).
const vt::core::Error& StartTestLanguage(bool seal = false);

}  // namespace morva::tarquish::testutil
