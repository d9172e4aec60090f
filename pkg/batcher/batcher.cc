/*
 * Supplies the non-template parts of the batcher: default settings, its errors and the time a
 * request has left at flush.
 */
#include "pkg/batcher/batcher.h"

namespace vt::batcher {

// The error is never deleted, so the reference stays valid even during static destruction.
const core::Error& ErrClosed() {
  static const core::Error* e = new core::Error("batcher is closed");
  return *e;
}

BatcherConfig WithDefaults(BatcherConfig c) {
  if (c.MaxItemsPerBatch == 0) c.MaxItemsPerBatch = defaultBatchLimit;
  if (c.CumulativeCostLimit == 0) c.CumulativeCostLimit = defaultCostLimit;
  if (c.BatchTimeout == core::Duration(0)) c.BatchTimeout = defaultBatchTimeout;
  // Negative values also take the default here, unlike the limits above.
  if (c.MaxConcurrentFlushes <= 0) c.MaxConcurrentFlushes = defaultMaxConcurrentFlushes;
  return c;
}

core::Error ErrUnansweredByFlush() {
  return xerrors::NewInvariantViolation(
      core::Error("flush function returned without answering a request"));
}

core::Result<core::Duration> GetCtxTimeout(const core::Context& ctx, const core::Clock& clock) {
  if (core::Error err = ctx.Err()) return core::Errorf("context error in batcher: %w", err);
  if (auto left = ctx.Remaining(clock)) {
    // Exactly zero left still counts as time remaining; only a negative rest is expired.
    if (*left >= core::Duration(0)) return *left;
    return core::Errorf("context expired in batcher: %w", core::ErrDeadlineExceeded());
  }
  return xerrors::NewInvariantViolation(core::Error("all context must have a deadline"));
}

}  // namespace vt::batcher
