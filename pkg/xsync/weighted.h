#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::xsync {

// A weighted semaphore. By default waiters are served first come, first served: a large request
// at the head of the queue is not overtaken by smaller ones behind it. With
// Order::kFirstThatFits the oldest waiter that fits is served instead, and a waiter that does
// not fit never holds back one that does.
//
// A request may also ask for more to be free than it takes (AcquireWhenFree): a caller that
// takes its units a piece at a time can wait until all it still lacks would fit.
class WeightedSemaphore {
 public:
  enum class Order { kFirstInLine, kFirstThatFits };

  explicit WeightedSemaphore(int64_t size, Order order = Order::kFirstInLine);

  // Takes n units, waiting in line; the context's error when it ends first (nothing held then).
  // A request larger than the size waits until the context ends.
  core::Task<core::Error> Acquire(const core::Context& ctx, int64_t n) {
    return AcquireWhenFree(ctx, n, n);
  }
  // Takes n units once `need` units are free (0 <= n <= need), waiting as Acquire does.
  core::Task<core::Error> AcquireWhenFree(const core::Context& ctx, int64_t need, int64_t n);
  // Takes n units only when they are free now and nobody is waiting (in Order::kFirstThatFits,
  // when they are free now).
  bool TryAcquire(int64_t n) { return TryAcquireWhenFree(n, n); }
  // Takes n units only when `need` units are free now, with the same proviso on waiters.
  bool TryAcquireWhenFree(int64_t need, int64_t n);
  // Gives back n units; more than are held stops the process.
  void Release(int64_t n);

  int64_t Size() const { return size_; }
  int64_t Held() const;
  // How many acquisitions wait in line.
  size_t Waiting() const;

 private:
  struct Waiter {
    int64_t need;
    int64_t n;
    core::Event ready;
  };
  // Whether a request for `need` units may be granted now. Called with mu_ held.
  bool GrantableLocked(int64_t need) const;
  // Grants the waiters that fit now, in the semaphore's order. Called with mu_ held.
  void NotifyLocked();

  const int64_t size_;
  const Order order_;
  mutable std::mutex mu_;
  int64_t cur_ = 0;
  std::list<std::shared_ptr<Waiter>> waiters_;
};

// Counts outstanding work; Wait returns once the count is back to zero. Add and Done take no
// lock unless a waiter is to be woken.
class WaitGroup {
 public:
  // Inline up to the read-modify-write: most calls neither wake a waiter nor go below zero.
  void Add(int64_t n) {
    const int64_t now = state_.fetch_add(2 * n, std::memory_order_acq_rel) + 2 * n;
    if (now > kArmed || now == 0) return;
    Reached(now);
  }
  void Done() { Add(-1); }
  // The context's error when it ends first.
  core::Task<core::Error> Wait(const core::Context& ctx = core::Context());
  void WaitBlocking();

 private:
  // The count times two, plus kArmed while a waiter waits for zero.
  static constexpr int64_t kArmed = 1;
  // After an Add that left the state at `now`: below zero, or zero with a waiter armed.
  void Reached(int64_t now);
  // The event a waiter waits on, made armed; none when the count is zero already.
  std::optional<core::Event> Arm();

  std::atomic<int64_t> state_{0};
  std::mutex mu_;     // arming and waking
  core::Event zero_;  // guarded by mu_
};

}  // namespace vt::xsync
