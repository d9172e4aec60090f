#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::xsync {

// A counting semaphore whose limit can change while in use. Permits are taken and given back
// by compare-and-swap on one state word (limit in the upper 32 bits, count in the lower); a
// one-shot event, replaced after every release and limit change, wakes all waiters, which then
// compete again in no particular order. The count may exceed a lowered limit.
class LocalSemaphore {
 public:
  // A negative limit stops the process.
  explicit LocalSemaphore(int64_t limit);

  // Takes n permits, waiting while they are not free; the context's error when it ends first
  // (also when it has ended already, even with permits free).
  core::Task<core::Error> Acquire(const core::Context& ctx, int64_t n);
  // Takes n permits if they are free now.
  bool TryAcquire(int64_t n);
  // Gives back n permits and wakes every waiter; returns the count held just before.
  int64_t Release(int64_t n);
  void SetLimit(int64_t limit);
  int64_t GetCount() const;
  int64_t GetLimit() const;

 private:
  static uint32_t Count(uint64_t s) { return static_cast<uint32_t>(s); }
  static uint32_t Limit(uint64_t s) { return static_cast<uint32_t>(s >> 32); }
  static uint64_t Pack(uint64_t limit, uint64_t count) { return limit << 32 | count; }
  void Broadcast();

  std::atomic<uint64_t> state_;
  mutable std::shared_mutex lock_;
  core::Event broadcast_;
};

}  // namespace vt::xsync
