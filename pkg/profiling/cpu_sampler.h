#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/movingaverage/moving_average.h"

namespace vt::profiling {

struct CPUSample {
  uint32_t OperatingSystem = 0;  // whole percent
  uint32_t RuntimeMetrics = 0;   // whole percent
};

class CPUSampler {
 public:
  virtual ~CPUSampler() = default;
  virtual CPUSample GetAvg() const = 0;
};

// Cumulative CPU-time figures of the process, in CPU seconds.
struct RuntimeCounters {
  double user = 0;      // the program's own code (user and system time of the process)
  double gc = 0;        // memory reclamation: none in this process
  double scavenge = 0;  // returning memory to the system: none in this process
  double total = 0;     // CPU time available: elapsed time times usable CPUs
};

// The busy fraction between two readings of the aggregate "cpu" line of /proc/stat, in percent;
// none when a line does not parse or no time passed.
std::optional<double> BusyPercent(std::string_view before, std::string_view after);

// Moving averages of the machine's and the process's CPU use over the last 1000 samples (about
// 10 s), published once a second as "cpu_utilization_os" and "cpu_utilization_go_runtime".
class cpuSampler final : public CPUSampler {
 public:
  cpuSampler(instrumentation::Scope scope, int num_vcpu, core::Clock& clock = core::SystemClock());

  // Samples every 10 ms and emits every second until the context ends.
  core::Task<void> Start(core::Context shutdown_initiated);

  CPUSample GetAvg() const override;

  // One operating-system sample from two /proc/stat texts; exposed for tests.
  void AddOperatingSystemSample(std::string_view before, std::string_view after);
  // One runtime sample from counter readings; exposed for tests.
  void AddRuntimeSample(const RuntimeCounters& c);
  void Emit() const;

 private:
  RuntimeCounters ReadRuntimeCounters() const;

  mutable std::mutex mu_;
  double runtimeLastUser = -1;
  double runtimeLastGC = -1;
  double runtimeLastScavenge = -1;
  double runtimeLastTotal = -1;
  double runtimeLastUtilization = -1;
  movingaverage::MovingAverage operatingSystemAvg{1000};
  movingaverage::MovingAverage runtimeAvg{1000};
  instrumentation::Scope scope;
  int numVCPU;
  core::Clock& clock_;
  core::TimePoint start_;
};

std::unique_ptr<cpuSampler> NewCPUSampler(instrumentation::Scope scope, int num_vcpu);

// Lock-contention and blocking-event sampling switches of the profiling endpoints. This process
// records neither profile, so the values are kept for reporting only.
void SetupRuntime(bool enable_mutex_fraction, int64_t mutex_fraction, bool enable_block_rate,
                  int64_t block_rate);
int64_t MutexProfileFraction();
int64_t BlockProfileRate();

}  // namespace vt::profiling
