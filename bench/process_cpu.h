#pragma once
// The CPU time a benchmark's own process has used.

#include <sys/resource.h>

namespace vt::bench {

// User plus system CPU seconds of this process so far, every thread counted (children not).
inline double ProcessCpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(ru.ru_utime) + s(ru.ru_stime);
}

}  // namespace vt::bench
