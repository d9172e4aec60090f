#pragma once

#include <optional>
#include <string>

#include "pkg/core/error.h"
#include "pkg/core/result.h"

namespace vt::runtime {

// The number of usable CPUs: the worker-thread count of the process at the moment of the call
// (after AdjustMaxProcs). Every "per CPU" size and limit multiplies by it.
int NumVCPU();

// Sets the value NumVCPU reports (at least 1).
void SetMaxProcs(int n);

// The environment variable that overrides the processor count (kept under the runtime's
// conventional name so that existing deployments keep working).
inline constexpr const char* kMaxProcsEnv = "GOMAXPROCS";

// The CPU limit of the container, in CPUs, from the control-group files below `cgroup_root`
// for the process described by `proc_self_cgroup` (the text of /proc/self/cgroup): cgroup v2
// cpu.max, else cgroup v1 cpu.cfs_quota_us / cpu.cfs_period_us. The smallest limit along the
// hierarchy wins. None when no quota applies.
std::optional<double> CgroupCPUQuota(const std::string& proc_self_cgroup,
                                     const std::string& cgroup_root = "/sys/fs/cgroup");

// Hardware threads the process may run on (its CPU affinity), at least 1.
int HardwareThreads();

// What AdjustMaxProcs decided, for a log line of the caller's choosing.
struct MaxProcsDecision {
  int procs = 1;
  std::string reason;
};

// Computes the worker-thread count: the override variable when it holds a positive integer;
// else the container quota rounded down (at least 1); else the hardware threads.
// An override that is set but not a positive integer is an error.
core::Result<MaxProcsDecision> ComputeMaxProcs(const char* override_value,
                                               const std::string& proc_self_cgroup,
                                               const std::string& cgroup_root);

// Runs once at process start: applies ComputeMaxProcs to this process, sets NumVCPU and the
// thread count of the default executor. On error the caller stops with
// "error setting max procs: %v".
core::Result<MaxProcsDecision> AdjustMaxProcs();
// AdjustMaxProcs; an error stops the process with "error setting max procs: %v" (status 2).
void AdjustMaxProcsOrStop();

}  // namespace vt::runtime
