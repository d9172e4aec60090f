#pragma once

#include <string_view>

namespace vt::logging {

// Stops the process with text as its failure message ("panic: <text>" on standard error), for
// misuse that no correct caller commits and for invariant violations with the panic flag on.
[[noreturn]] void StopProcess(std::string_view text);

}  // namespace vt::logging
