#pragma once

// The `morva` executable's main as a call, so that a test host can add components of its own to
// the registry before the commands run.

#include <functional>

#include "morva/internal/bundle/management.h"
#include "pkg/core/error.h"

namespace morva::tools {

// Starts the mapping language and registers every built-in component into the process-wide
// registry, which stays open for more; the first failure is returned. Once per process.
vt::core::Error StartRuntime();

// Starts the mapping language, registers the built-in components and then `extra`'s into the
// process-wide registry, freezes it, and runs the command named by argv.
int HostMain(int argc, char** argv, const std::function<void(bundle::Environment&)>& extra = {});

}  // namespace morva::tools
