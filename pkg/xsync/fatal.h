#pragma once

#include <string_view>

namespace vt::xsync {

// Stops the process with `message` on standard error. For misuse that no correct caller makes
// ("n must be positive number", "key cannot be empty", ...); never for bad outside input.
[[noreturn]] void Fatal(std::string_view message);

}  // namespace vt::xsync
