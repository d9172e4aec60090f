/*
 * Holds two process-wide atomics; the setters use exchange, so of several concurrent callers each
 * gets exactly the value it replaced.
 */
#include "pkg/runtime/knobs.h"

#include <atomic>
#include <cstdlib>
#include <limits>

namespace vt::runtime {
namespace {

std::atomic<int> g_gc_percent{100};
std::atomic<int64_t> g_memory_limit{std::numeric_limits<int64_t>::max()};

bool EnvSet(const char* name) {
  // The environment is read at each call and not cached, so a variable changed later shows up
  // here.
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0';
}

}  // namespace

int SetGCPercent(int percent) { return g_gc_percent.exchange(percent); }
int64_t SetMemoryLimit(int64_t bytes) { return g_memory_limit.exchange(bytes); }
int GCPercent() { return g_gc_percent.load(); }
int64_t MemoryLimit() { return g_memory_limit.load(); }
bool GCPercentSetByEnv() { return EnvSet(kGCPercentEnv); }
bool MemoryLimitSetByEnv() { return EnvSet(kMemoryLimitEnv); }

}  // namespace vt::runtime
