#pragma once

// The stream processor's start-up inside the agent (and tavix-local): the mapping language,
// every built-in component and the agent's own processor registered in the process-wide
// environment, which is then closed to further registration.

#include "pkg/core/error.h"

namespace vt::morvaplugins {

// Once per process, before any stream is built; a failure must stop the process.
core::Error StartStreamProcessor();

}  // namespace vt::morvaplugins
