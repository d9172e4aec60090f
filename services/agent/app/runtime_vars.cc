/*
 * Applies a setting that arrives as a key and a text value to the running process. The key picks
 * the branch; numeric values go through a strict integer parser before a runtime setter sees them,
 * and one that doesn't parse returns an error with nothing changed. An unrecognised key is ignored
 * and counts as success.
 */
#include <cstdlib>

#include "pkg/core/sprintf.h"
#include "pkg/logging/handler.h"
#include "pkg/runtime/cpu.h"
#include "pkg/runtime/knobs.h"
#include "services/agent/app/app.h"

namespace vt::app {
namespace {

bool ParseInt64(const std::string& s, int64_t* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  errno = 0;
  // strtoll stops at the first character it can't use, so "12abc" leaves end at 2 of 5 and is
  // refused. An out-of-range number shows up only in errno, hence the reset before the call.
  long long v = std::strtoll(s.c_str(), &end, 10);
  // strtoll skips leading blanks, so they need a test of their own.
  if (errno != 0 || end != s.c_str() + s.size() || std::isspace(static_cast<unsigned char>(s[0]))) {
    return false;
  }
  *out = v;
  return true;
}

}  // namespace

core::Error ApplyRuntimeVariable(const logging::Logger& log, const std::string& key,
                                 const std::string& value) {
  core::Context ctx;
  int64_t n;
  if (key == runtime::kMaxProcsEnv) {
    if (!ParseInt64(value, &n)) {
      return core::Errorf("error parsing %s: %w", key,
                          core::Errorf("strconv.Atoi: parsing %q: invalid syntax", value));
    }
    log.Info(ctx, "overriding the worker-thread count at runtime", "value", n);
    // Zero or a negative count leaves the setting alone.
    if (n >= 1) runtime::SetMaxProcs(static_cast<int>(n));
    log.Info(ctx, "worker-thread count", "value", static_cast<int64_t>(runtime::NumVCPU()));
  } else if (key == runtime::kGCPercentEnv) {
    if (!ParseInt64(value, &n)) {
      return core::Errorf("error parsing %s: %w", key,
                          core::Errorf("strconv.Atoi: parsing %q: invalid syntax", value));
    }
    log.Info(ctx, "overriding the garbage-collection target at runtime", "value", n);
    runtime::SetGCPercent(static_cast<int>(n));
  } else if (key == runtime::kMemoryLimitEnv) {
    if (!ParseInt64(value, &n)) {
      return core::Errorf("error parsing %s: %w", key,
                          core::Errorf("strconv.ParseInt: parsing %q: invalid syntax", value));
    }
    log.Info(ctx, "overriding the soft memory limit at runtime", "value", n);
    runtime::SetMemoryLimit(n);
  } else if (key == "VELLUMTIDE_LOG_LEVEL") {
    log.Info(ctx, "overriding VELLUMTIDE_LOG_LEVEL at runtime");
    // An unknown level name keeps the current level and still returns success.
    if (auto level = logging::ParseLevelName(value)) logging::SetDefaultLogLevelValue(*level);
  }
  return {};
}

}  // namespace vt::app
