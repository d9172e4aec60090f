#pragma once

#include <optional>
#include <string>

#include "pkg/instrumentation/prom/metric.h"

namespace vt::instrumentation::prom {

// What /proc/<pid>/stat says of a process's CPU time and memory.
struct ProcStat {
  double cpu_seconds = 0;  // user and system
  double start_ticks = 0;  // clock ticks after boot
  double virtual_bytes = 0;
  double resident_bytes = 0;
};

// Reads a /proc/<pid>/stat file ("/proc/self/stat"); nullopt when it cannot be read or parsed.
std::optional<ProcStat> ReadProcStat(const std::string& path);

// CPU time, memory, open files and start time of this process, read from /proc at each scrape:
// process_cpu_seconds_total, process_open_fds, process_max_fds, process_virtual_memory_bytes,
// process_virtual_memory_max_bytes, process_resident_memory_bytes, process_start_time_seconds.
// A value that cannot be read is left out of the scrape.
class ProcessCollector : public Collector {
 public:
  // `proc_root` is the /proc directory of the process ("/proc/self"); `proc_stat` the system's
  // /proc/stat (for the boot time).
  explicit ProcessCollector(std::string proc_root = "/proc/self",
                            std::string proc_stat = "/proc/stat");
  std::vector<Desc> Describe() const override;
  void Collect(std::vector<std::pair<Desc, Metric>>* out) const override;

 private:
  std::string proc_root_;
  std::string proc_stat_;
};

// Thread count, heap use and timers of this process: runtime_threads, runtime_heap_in_use_bytes
// and runtime_queued_timers (timers of the process clock still waiting; a count that grows
// with the requests served means timers are left behind).
class RuntimeCollector : public Collector {
 public:
  std::vector<Desc> Describe() const override;
  void Collect(std::vector<std::pair<Desc, Metric>>* out) const override;
};

}  // namespace vt::instrumentation::prom
