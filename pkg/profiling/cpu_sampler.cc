/*
 * Measures CPU use of the machine and of this process and publishes both as moving averages. Start
 * drives the loop: it takes two /proc/stat readings around a short sleep, turns them into a
 * machine sample, adds a process sample from getrusage, and calls Emit once a second. The averages
 * and the last process readings are shared under mu_, so GetAvg may be called from other threads
 * while sampling runs. The profiling switches at the end are separate process-wide values.
 */
#include "pkg/profiling/cpu_sampler.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <sstream>
#include <vector>

namespace vt::profiling {
namespace {

// Atomics let the getters read the values without a lock while SetupRuntime stores new ones.
std::atomic<int64_t> g_mutex_fraction{0};
std::atomic<int64_t> g_block_rate{0};

// One read is enough even if the text is longer than the buffer, since the aggregate line comes
// first in /proc/stat. A failure gives an empty string, which AggregateLine refuses, so that
// sample is dropped.
std::string ReadProcStat() {
  int fd = ::open("/proc/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "";
  char buf[8192];
  ssize_t n = ::read(fd, buf, sizeof(buf));
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// The numbers of the aggregate "cpu " line: user nice system idle iowait irq softirq steal ...
std::optional<std::vector<uint64_t>> AggregateLine(std::string_view text) {
  // The space matters: it keeps per-CPU lines such as "cpu0" from matching.
  if (text.rfind("cpu ", 0) != 0) return std::nullopt;
  std::string line(text.substr(4, text.find('\n') == std::string_view::npos
                                      ? std::string_view::npos
                                      : text.find('\n') - 4));
  std::istringstream is(line);
  std::vector<uint64_t> v;
  uint64_t x;
  while (is >> x) v.push_back(x);
  // Idle is the fourth number, so a shorter line cannot give a busy share.
  if (v.size() < 4) return std::nullopt;
  return v;
}

}  // namespace

std::optional<double> BusyPercent(std::string_view before, std::string_view after) {
  auto a = AggregateLine(before), b = AggregateLine(after);
  if (!a || !b || a->size() != b->size()) return std::nullopt;
  uint64_t total = 0, idle = 0;
  for (size_t i = 0; i < a->size(); ++i) {
    // Guest time (fields 9 and 10) is already counted in user and nice.
    if (i >= 8) break;
    // The counters are unsigned, so a value that went backwards would wrap to a huge difference;
    // the whole sample is given up instead.
    if ((*b)[i] < (*a)[i]) return std::nullopt;
    uint64_t d = (*b)[i] - (*a)[i];
    total += d;
    if (i == 3 || i == 4) idle += d;  // idle and iowait
  }
  if (total == 0) return std::nullopt;
  // For example, user +30, system +20 and idle +50 make total 100 and idle 50, which is 50 percent
  // busy.
  return 100.0 * static_cast<double>(total - idle) / static_cast<double>(total);
}

cpuSampler::cpuSampler(instrumentation::Scope s, int num_vcpu, core::Clock& clock)
    : scope(std::move(s)), numVCPU(num_vcpu), clock_(clock), start_(clock.Now()) {}

void cpuSampler::AddOperatingSystemSample(std::string_view before, std::string_view after) {
  auto busy = BusyPercent(before, after);
  if (!busy) return;  // a failed measurement is dropped
  std::lock_guard lock(mu_);
  operatingSystemAvg.Add(*busy);
}

void cpuSampler::AddRuntimeSample(const RuntimeCounters& c) {
  std::lock_guard lock(mu_);
  // A last user value of -1 marks that no reading is stored yet. The first call only sets the
  // baseline, as a share needs two readings.
  if (runtimeLastUser == -1) {
    runtimeLastUser = c.user;
    runtimeLastGC = c.gc;
    runtimeLastScavenge = c.scavenge;
    runtimeLastTotal = c.total;
    return;
  }
  if (c.total != runtimeLastTotal) {
    // With user going from 1 to 2.22 and total from 10 to 20, this is 1.22 / 10 * 100 = 12.2
    // percent.
    double u = (c.user - runtimeLastUser + c.gc - runtimeLastGC + c.scavenge - runtimeLastScavenge) /
               (c.total - runtimeLastTotal) * 100;
    runtimeAvg.Add(u);
    runtimeLastUser = c.user;
    runtimeLastGC = c.gc;
    runtimeLastScavenge = c.scavenge;
    runtimeLastTotal = c.total;
    runtimeLastUtilization = u;
  } else if (runtimeLastUtilization != -1) {
    // No CPU time became available since the last reading, so dividing would be by zero. The
    // previous share is counted again, and before there is one nothing is added.
    runtimeAvg.Add(runtimeLastUtilization);
  }
}

CPUSample cpuSampler::GetAvg() const {
  std::lock_guard lock(mu_);
  double os = operatingSystemAvg.Avg(), rt = runtimeAvg.Avg();
  // Fractions are cut off, so 37.9 becomes 37. Negative averages become 0 first, because
  // converting a negative double to an unsigned type is undefined.
  return CPUSample{static_cast<uint32_t>(os < 0 ? 0 : os), static_cast<uint32_t>(rt < 0 ? 0 : rt)};
}

void cpuSampler::Emit() const {
  // GetAvg takes mu_, which is not recursive, so Emit must not be called with it held. The gauges
  // are fractions made from whole percents: 12.2 percent is published as 0.12.
  CPUSample s = GetAvg();
  static const instrumentation::TagSet kNoTags;
  scope.Metrics()->SetGauge("cpu_utilization_go_runtime", kNoTags, s.RuntimeMetrics / 100.0);
  scope.Metrics()->SetGauge("cpu_utilization_os", kNoTags, s.OperatingSystem / 100.0);
}

RuntimeCounters cpuSampler::ReadRuntimeCounters() const {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  RuntimeCounters c;
  // Process CPU time counts from process start but total counts from construction. Only
  // differences between readings are used, so the different origins do not matter.
  c.user = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  double elapsed = std::chrono::duration<double>(clock_.Now() - start_).count();
  // Two seconds on 4 CPUs offer 8 CPU seconds, so 2 CPU seconds used in them are 25 percent.
  c.total = elapsed * numVCPU;
  return c;
}

core::Task<void> cpuSampler::Start(core::Context ctx) {
  core::TimePoint next_emit = clock_.Now() + std::chrono::seconds(1);
  // The context is looked at only between rounds, so a round under way is finished first.
  while (!ctx.IsDone()) {
    std::string before = ReadProcStat();
    // The 10 ms between the two readings is the sample interval itself.
    co_await core::Sleep(core::Context(), std::chrono::milliseconds(10), clock_);
    AddOperatingSystemSample(before, ReadProcStat());
    AddRuntimeSample(ReadRuntimeCounters());
    if (clock_.Now() >= next_emit) {
      Emit();
      // Stepping from the planned time, not from now, keeps late rounds from shifting the
      // schedule.
      next_emit += std::chrono::seconds(1);
    }
  }
}

std::unique_ptr<cpuSampler> NewCPUSampler(instrumentation::Scope scope, int num_vcpu) {
  return std::make_unique<cpuSampler>(std::move(scope), num_vcpu);
}

void SetupRuntime(bool enable_mutex_fraction, int64_t mutex_fraction, bool enable_block_rate,
                  int64_t block_rate) {
  // A negative fraction is ignored and the old one stays, while a block rate is stored as given,
  // negative or not.
  if (enable_mutex_fraction && mutex_fraction >= 0) g_mutex_fraction = mutex_fraction;
  if (enable_block_rate) g_block_rate = block_rate;
}

int64_t MutexProfileFraction() { return g_mutex_fraction; }
int64_t BlockProfileRate() { return g_block_rate; }

}  // namespace vt::profiling
