#include "pkg/xsync/semaphore.h"

#include <limits>
#include <mutex>

#include "pkg/xsync/fatal.h"
#include "pkg/xsync/wait.h"

namespace vt::xsync {
namespace {

constexpr int64_t kMax32 = std::numeric_limits<uint32_t>::max();

void CheckN(int64_t n) {
  if (n <= 0) Fatal("n must be positive number");
  // Limit and count are 32-bit fields; a larger request can never be satisfied honestly.
  if (n > kMax32) Fatal("n must fit in 32 bits");
}

void CheckLimit(int64_t limit) {
  if (limit < 0) Fatal("semaphore limit must not be negative");
  if (limit > kMax32) Fatal("semaphore limit must fit in 32 bits");
}

}  // namespace

LocalSemaphore::LocalSemaphore(int64_t limit) : state_(0) {
  CheckLimit(limit);
  state_.store(Pack(static_cast<uint64_t>(limit), 0));
}

core::Task<core::Error> LocalSemaphore::Acquire(const core::Context& ctx, int64_t n) {
  CheckN(n);
  for (;;) {
    if (ctx.IsDone()) co_return ctx.Err();
    uint64_t s = state_.load();
    uint64_t count = Count(s);
    if (count + static_cast<uint64_t>(n) <= Limit(s)) {
      if (state_.compare_exchange_weak(s, Pack(Limit(s), count + n))) co_return core::Error();
      continue;
    }
    core::Event ev;
    {
      std::shared_lock lock(lock_);
      ev = broadcast_;
    }
    // A release between the read of the state and taking the event has swapped the event
    // already; seeing the state unchanged means the event we hold will fire.
    if (state_.load() != s) continue;
    // Woken, then cancelled before it ran: it takes no permit for a caller that no longer
    // reads the result.
    core::Task<core::Error> waiting = AwaitEventToTake(ev, ctx);
    core::Error err = co_await std::move(waiting);
    if (err) co_return err;
  }
}

bool LocalSemaphore::TryAcquire(int64_t n) {
  CheckN(n);
  uint64_t s = state_.load();
  for (;;) {
    uint64_t count = Count(s);
    if (count + static_cast<uint64_t>(n) > Limit(s)) return false;
    if (state_.compare_exchange_weak(s, Pack(Limit(s), count + n))) return true;
  }
}

int64_t LocalSemaphore::Release(int64_t n) {
  CheckN(n);
  uint64_t s = state_.load();
  for (;;) {
    uint64_t count = Count(s);
    if (count < static_cast<uint64_t>(n)) Fatal("semaphore release without acquire");
    if (state_.compare_exchange_weak(s, Pack(Limit(s), count - n))) break;
  }
  Broadcast();
  return Count(s);
}

void LocalSemaphore::SetLimit(int64_t limit) {
  CheckLimit(limit);
  uint64_t s = state_.load();
  while (!state_.compare_exchange_weak(s, Pack(static_cast<uint64_t>(limit), Count(s)))) {
  }
  Broadcast();
}

void LocalSemaphore::Broadcast() {
  core::Event fresh;
  core::Event old;
  {
    std::unique_lock lock(lock_);
    old = broadcast_;
    broadcast_ = fresh;
  }
  old.Set();
}

int64_t LocalSemaphore::GetCount() const { return Count(state_.load()); }
int64_t LocalSemaphore::GetLimit() const { return Limit(state_.load()); }

}  // namespace vt::xsync
