/*
 * Gathers figures about the process from /proc, the allocator and the process clock anew on each
 * scrape, and turns them into samples. Describe and Collect draw on the same descriptor functions,
 * so announced and emitted families agree in name, help and type. A file that cannot be opened
 * leaves its samples out instead of reporting zero, so a scrape may hold fewer families than
 * Describe lists.
 */
#include "pkg/instrumentation/prom/process_collector.h"

#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "pkg/core/clock.h"

namespace vt::instrumentation::prom {
namespace {

Desc D(const char* name, const char* help, MetricType type) { return Desc{name, help, type, {}}; }

// Like the descriptors below, built on first use and shared from then on; Emit copies it into each
// sample.
const Desc& CPU() {
  static const Desc d = D("process_cpu_seconds_total",
                          "Total user and system CPU time spent in seconds.", MetricType::kCounter);
  return d;
}
const Desc& OpenFDs() {
  static const Desc d =
      D("process_open_fds", "Number of open file descriptors.", MetricType::kGauge);
  return d;
}
const Desc& MaxFDs() {
  static const Desc d =
      D("process_max_fds", "Maximum number of open file descriptors.", MetricType::kGauge);
  return d;
}
const Desc& VSize() {
  static const Desc d =
      D("process_virtual_memory_bytes", "Virtual memory size in bytes.", MetricType::kGauge);
  return d;
}
const Desc& VSizeMax() {
  static const Desc d =
      D("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
        MetricType::kGauge);
  return d;
}
const Desc& RSS() {
  static const Desc d =
      D("process_resident_memory_bytes", "Resident memory size in bytes.", MetricType::kGauge);
  return d;
}
const Desc& StartTime() {
  static const Desc d =
      D("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
        MetricType::kGauge);
  return d;
}
const Desc& Threads() {
  static const Desc d = D("runtime_threads", "Number of operating-system threads of the process.",
                          MetricType::kGauge);
  return d;
}
const Desc& Heap() {
  static const Desc d = D("runtime_heap_in_use_bytes",
                          "Bytes of heap memory in use by the process.", MetricType::kGauge);
  return d;
}
const Desc& QueuedTimers() {
  static const Desc d =
      D("runtime_queued_timers",
        "Timers of the process clock armed and neither fired nor stopped yet.", MetricType::kGauge);
  return d;
}

void Emit(std::vector<std::pair<Desc, Metric>>* out, const Desc& d, double v) {
  Metric m;
  m.value = v;
  out->emplace_back(d, std::move(m));
}

// Streams the content to its end instead of asking for the size first, as files under /proc
// commonly report a size of 0.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The soft limit of a line of /proc/<pid>/limits ("Max open files  1024  4096  files").
std::optional<double> SoftLimit(const std::string& limits, const std::string& label) {
  // The label itself contains blanks, so parsing starts behind it; the first word there is the
  // soft limit, 1024 in the example above.
  size_t pos = limits.find(label);
  if (pos == std::string::npos) return std::nullopt;
  std::istringstream in(limits.substr(pos + label.size()));
  std::string soft;
  in >> soft;
  // An unlimited resource still needs a number to expose; as a double this literal rounds to 2^64.
  if (soft == "unlimited") return 18446744073709551615.0;
  double v = 0;
  auto [p, ec] = std::from_chars(soft.data(), soft.data() + soft.size(), v);
  // Also covers a missing value: an empty word does not parse, and the sample is left out.
  if (ec != std::errc()) return std::nullopt;
  return v;
}

}  // namespace

// Returns all four figures or none: a missing file, too few fields or a field that is not a number
// gives no result.
std::optional<ProcStat> ReadProcStat(const std::string& path) {
  auto stat = ReadFile(path);
  if (!stat) return std::nullopt;
  // The command name (field 2) may hold blanks and parentheses: fields count from the last ')'.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream in(stat->substr(close + 1));
  std::vector<std::string> f;  // f[0] is field 3 (state)
  std::string tok;
  while (in >> tok) f.push_back(tok);
  // The highest index used below is 21. As f starts at field 3, field n is f[n - 3].
  if (f.size() < 22) return std::nullopt;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  ProcStat st;
  try {
    // User plus system time, fields 14 and 15, in clock ticks: at 100 ticks a second, 250 and 50
    // give 3 seconds.
    st.cpu_seconds = (std::stod(f[11]) + std::stod(f[12])) / ticks;
    // Left in ticks since boot; Collect adds the boot time to get an epoch time.
    st.start_ticks = std::stod(f[19]);
    st.virtual_bytes = std::stod(f[20]);
    // The kernel gives the resident size in pages, while field 23 above is already in bytes.
    st.resident_bytes = std::stod(f[21]) * static_cast<double>(sysconf(_SC_PAGESIZE));
  } catch (const std::exception&) {
    return std::nullopt;
  }
  return st;
}

ProcessCollector::ProcessCollector(std::string proc_root, std::string proc_stat)
    : proc_root_(std::move(proc_root)), proc_stat_(std::move(proc_stat)) {}

std::vector<Desc> ProcessCollector::Describe() const {
  return {CPU(), OpenFDs(), MaxFDs(), VSize(), VSizeMax(), RSS(), StartTime()};
}

void ProcessCollector::Collect(std::vector<std::pair<Desc, Metric>>* out) const {
  if (auto stat = ReadProcStat(proc_root_ + "/stat")) {
    Emit(out, CPU(), stat->cpu_seconds);
    Emit(out, VSize(), stat->virtual_bytes);
    Emit(out, RSS(), stat->resident_bytes);
    // Only the start time needs this second file, so CPU and memory are still emitted when it
    // cannot be read.
    if (auto sys = ReadFile(proc_stat_)) {
      size_t b = sys->find("btime ");
      if (b != std::string::npos) {
        // Skips the six characters of "btime "; parsing stops at the end of the number, so the
        // rest of the file does no harm.
        const double btime = std::stod(sys->substr(b + 6));
        // Boot time plus the offset from boot: btime 1000 and 500 ticks at 100 a second give 1005.
        Emit(out, StartTime(),
             btime + stat->start_ticks / static_cast<double>(sysconf(_SC_CLK_TCK)));
      }
    }
  }
  std::error_code ec;
  size_t fds = 0;
  // The error-code overloads report an unreadable directory through ec instead of throwing out of
  // the scrape.
  for (auto it = std::filesystem::directory_iterator(proc_root_ + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    fds++;
  }
  // An error at the start or midway drops the sample, since a partial count would look like a real
  // one.
  if (!ec) Emit(out, OpenFDs(), static_cast<double>(fds));
  if (auto limits = ReadFile(proc_root_ + "/limits")) {
    if (auto v = SoftLimit(*limits, "Max open files")) Emit(out, MaxFDs(), *v);
    if (auto v = SoftLimit(*limits, "Max address space")) Emit(out, VSizeMax(), *v);
  }
}

std::vector<Desc> RuntimeCollector::Describe() const { return {Threads(), Heap(), QueuedTimers()}; }

// Reads /proc/self directly, with no configurable root as in ProcessCollector. The heap and timer
// samples do not depend on that file and are emitted in any case.
void RuntimeCollector::Collect(std::vector<std::pair<Desc, Metric>>* out) const {
  if (auto status = ReadFile("/proc/self/status")) {
    // The leading newline ties the match to the start of a line, and the nine matched characters
    // are skipped before the number is parsed.
    size_t pos = status->find("\nThreads:");
    if (pos != std::string::npos) Emit(out, Threads(), std::stod(status->substr(pos + 9)));
  }
  // The struct keyword is needed because the function of the same name hides the type.
  struct mallinfo2 mi = mallinfo2();
  // Blocks in use within the arenas plus those mapped directly with mmap, which the first figure
  // does not include.
  Emit(out, Heap(), static_cast<double>(mi.uordblks + mi.hblkhd));
  Emit(out, QueuedTimers(), static_cast<double>(core::SystemClockQueuedTimers()));
}

}  // namespace vt::instrumentation::prom
