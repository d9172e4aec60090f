#pragma once

#include <cstdint>
#include <string>

namespace vt::runtime {

// Memory knobs of a garbage-collected runtime. This process has no garbage collector and no
// soft memory limit, so the values are accepted and kept for reporting only; they change
// nothing. The variables keep their conventional names so that existing deployments still
// configure the agent without error.
inline constexpr const char* kGCPercentEnv = "GOGC";
inline constexpr const char* kMemoryLimitEnv = "GOMEMLIMIT";

// Each returns the previous value.
int SetGCPercent(int percent);
int64_t SetMemoryLimit(int64_t bytes);
int GCPercent();
int64_t MemoryLimit();

// Whether the environment sets the knob (a non-empty value), in which case the agent keeps it.
bool GCPercentSetByEnv();
bool MemoryLimitSetByEnv();

}  // namespace vt::runtime
