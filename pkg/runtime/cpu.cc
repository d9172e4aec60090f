/*
 * Decides how many CPUs the process should count on and keeps that number in one atomic.
 * AdjustMaxProcs gathers the environment variable and the control-group text, ComputeMaxProcs
 * picks between override, quota and affinity, and the result goes to both NumVCPU and the default
 * executor. The quota search climbs from the process's own group to the mount and keeps the
 * smallest limit it meets. Quota files that are absent or do not parse count as no limit, not as
 * errors.
 */
#include "pkg/runtime/cpu.h"

#include <sched.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/core/sprintf.h"

namespace vt::runtime {
namespace {

// Zero means not decided yet; NumVCPU then fills it in on first use.
std::atomic<int> g_procs{0};

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) b++;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) e--;
  return std::string(s.substr(b, e - b));
}

std::optional<int64_t> ParseInt(std::string_view s) {
  // The whole text must be a number: "2x", "1.5", an empty text and surrounding blanks are
  // refused, which is why callers strip the newline of a file first.
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// The directories from `path` up to the root, leaf first ("/a/b" -> "/a/b", "/a", "").
std::vector<std::string> Ancestors(std::string path) {
  std::vector<std::string> out;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // The empty string is pushed before the loop ends, so the last entry stands for the mount
  // itself; "/" yields that one entry alone.
  for (;;) {
    out.push_back(path);
    if (path.empty()) break;
    size_t slash = path.rfind('/');
    path = slash == std::string::npos ? "" : path.substr(0, slash);
  }
  return out;
}

// "max 100000" (no limit) or "<quota> <period>".
std::optional<double> ParseCPUMax(const std::string& text) {
  std::istringstream in(text);
  std::string quota, period;
  in >> quota >> period;
  if (quota.empty() || quota == "max") return std::nullopt;
  auto q = ParseInt(quota);
  // A quota without a period is measured against 100000, so "50000" alone gives 0.5 CPUs.
  auto p = period.empty() ? std::optional<int64_t>(100000) : ParseInt(period);
  if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;
  return static_cast<double>(*q) / static_cast<double>(*p);
}

std::optional<double> MinOf(std::optional<double> a, std::optional<double> b) {
  // None means no limit, so it must lose to a number instead of counting as zero.
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// Walks the hierarchy below `mount` for `path`; when the path is not visible (a container with
// its own cgroup namespace), only the mount's own files count.
template <class ReadLimit>
std::optional<double> WalkHierarchy(const std::string& mount, const std::string& path,
                                    ReadLimit read_limit) {
  std::optional<double> limit;
  // Goes on after the first hit, because a parent's limit still binds a child that has a larger
  // one of its own.
  for (const std::string& dir : Ancestors(path)) {
    limit = MinOf(limit, read_limit(mount + dir));
  }
  return limit;
}

}  // namespace

int HardwareThreads() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's CPU mask does not fit cpu_set_t. The fallback below may
  // itself report 0 for unknown, hence the floor of 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1U, std::thread::hardware_concurrency()));
}

int NumVCPU() {
  int n = g_procs.load(std::memory_order_relaxed);
  if (n > 0) return n;
  n = HardwareThreads();
  int expected = 0;
  // Stores only if the value is still 0, so a SetMaxProcs that ran in the meantime is kept; the
  // load after it returns whichever value won.
  g_procs.compare_exchange_strong(expected, n);
  return g_procs.load(std::memory_order_relaxed);
}

void SetMaxProcs(int n) { g_procs.store(std::max(1, n), std::memory_order_relaxed); }

std::optional<double> CgroupCPUQuota(const std::string& proc_self_cgroup,
                                     const std::string& cgroup_root) {
  std::optional<double> limit;
  std::istringstream lines(proc_self_cgroup);
  std::string line;
  while (std::getline(lines, line)) {
    // hierarchy-ID:controller-list:path
    size_t c1 = line.find(':');
    if (c1 == std::string::npos) continue;
    size_t c2 = line.find(':', c1 + 1);
    if (c2 == std::string::npos) continue;
    std::string controllers = line.substr(c1 + 1, c2 - c1 - 1);
    std::string path = line.substr(c2 + 1);
    // The v2 entry has ID 0 and an empty controller list, as in "0::/kubepods/pod1". On a host
    // with both versions its limit is combined with those of the v1 lines.
    if (line.substr(0, c1) == "0" && controllers.empty()) {
      limit = MinOf(limit, WalkHierarchy(cgroup_root, path, [](const std::string& dir) {
                      auto text = ReadFile(dir + "/cpu.max");
                      return text ? ParseCPUMax(*text) : std::nullopt;
                    }));
      continue;
    }
    // Names are compared whole, so a line that lists only cpuacct or cpuset is skipped.
    bool has_cpu = false;
    std::istringstream names(controllers);
    std::string name;
    while (std::getline(names, name, ',')) has_cpu |= name == "cpu";
    if (!has_cpu) continue;
    // The v1 directory may go by any of these names. The first one that yields a quota ends the
    // search; one without a quota lets the next be tried.
    for (const char* mount_name : {"/cpu", "/cpu,cpuacct", "/cpuacct,cpu"}) {
      std::string mount = cgroup_root + mount_name;
      auto v1 = WalkHierarchy(mount, path, [](const std::string& dir) -> std::optional<double> {
        auto quota = ReadFile(dir + "/cpu.cfs_quota_us");
        auto period = ReadFile(dir + "/cpu.cfs_period_us");
        if (!quota || !period) return std::nullopt;
        auto q = ParseInt(Trim(*quota));
        auto p = ParseInt(Trim(*period));
        if (!q || !p || *q <= 0 || *p <= 0) return std::nullopt;  // -1 means no quota
        return static_cast<double>(*q) / static_cast<double>(*p);
      });
      if (v1) {
        limit = MinOf(limit, v1);
        break;
      }
    }
  }
  return limit;
}

core::Result<MaxProcsDecision> ComputeMaxProcs(const char* override_value,
                                               const std::string& proc_self_cgroup,
                                               const std::string& cgroup_root) {
  // An empty variable counts as unset and falls through to the quota.
  if (override_value != nullptr && *override_value != '\0') {
    auto n = ParseInt(Trim(override_value));
    // The upper bound of 1048576 also guarantees that the cast to int below loses nothing.
    if (!n || *n <= 0 || *n > 1 << 20) {
      return core::Error(core::Sprintf("invalid %s value %q", kMaxProcsEnv, override_value));
    }
    return MaxProcsDecision{static_cast<int>(*n),
                            core::Sprintf("honoring %s as set in environment", kMaxProcsEnv)};
  }
  if (auto quota = CgroupCPUQuota(proc_self_cgroup, cgroup_root)) {
    // A quota of 2.5 gives 2 threads; 0.5 rounds down to 0 and is lifted to 1.
    int n = std::max(1, static_cast<int>(std::floor(*quota)));
    return MaxProcsDecision{n, core::Sprintf("set from CPU quota %v", *quota)};
  }
  return MaxProcsDecision{HardwareThreads(), "no CPU quota, using hardware threads"};
}

core::Result<MaxProcsDecision> AdjustMaxProcs() {
  // When the file cannot be read the text is empty, no quota is found, and the hardware threads
  // decide.
  std::string cgroup = ReadFile("/proc/self/cgroup").value_or("");
  VT_ASSIGN_OR_RETURN(MaxProcsDecision d,
                      ComputeMaxProcs(std::getenv(kMaxProcsEnv), cgroup, "/sys/fs/cgroup"));
  // Reached only on success, so a bad override changes neither the stored count nor the executor.
  SetMaxProcs(d.procs);
  core::Executor::SetDefaultExecutorThreads(d.procs);
  return d;
}

void AdjustMaxProcsOrStop() {
  auto d = AdjustMaxProcs();
  if (!d.ok()) {
    std::fprintf(stderr, "%s\n", core::Sprintf("error setting max procs: %v", d.error()).c_str());
    std::exit(2);
  }
}

}  // namespace vt::runtime
