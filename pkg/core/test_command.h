#pragma once

// For tests: what a shell command prints.

#include <string>

namespace vt::core::testing {

// The command's standard output; its exit status in *status when given (-1 when it could not
// be started).
std::string CommandOutput(const std::string& cmd, int* status = nullptr);

}  // namespace vt::core::testing
