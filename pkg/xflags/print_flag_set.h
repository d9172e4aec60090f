#pragma once

#include <set>
#include <string>

#include "pkg/logging/logger.h"
#include "pkg/xflags/flag_set.h"

namespace vt::xflags {

// Logs one info line "parsed flags" with every flag of the set (set or not) in ascending order of
// name under the group "flags", values of `redacted` names as "REDACTED", and then the number of
// usable CPUs as "runtime.NumVCPU()".
void PrintFlagSet(const logging::Logger& logger, const FlagSet& set,
                  const std::set<std::string>& redacted, int64_t num_vcpu);

}  // namespace vt::xflags
