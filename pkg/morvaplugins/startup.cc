/*
 * Starts the runtime and, only if that succeeded, freezes the global environment; a start-up error
 * is returned at once.
 */
#include "pkg/morvaplugins/startup.h"

#include "morva/internal/bundle/management.h"
#include "morva/tools/morva/host_main.h"

namespace vt::morvaplugins {

core::Error StartStreamProcessor() {
  if (core::Error e = morva::tools::StartRuntime()) return e;
  morva::bundle::GlobalEnvironment()->Freeze();
  return core::Error();
}

}  // namespace vt::morvaplugins
