/*
 * Passes the message straight to the logging package, which stops the process.
 */
#include "pkg/xsync/fatal.h"

#include "pkg/logging/stop.h"

namespace vt::xsync {

void Fatal(std::string_view message) { logging::StopProcess(message); }

}  // namespace vt::xsync
