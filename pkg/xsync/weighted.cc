#include "pkg/xsync/weighted.h"

#include <optional>

#include "pkg/xsync/fatal.h"
#include "pkg/xsync/wait.h"

namespace vt::xsync {

WeightedSemaphore::WeightedSemaphore(int64_t size, Order order) : size_(size), order_(order) {
  if (size < 0) Fatal("semaphore size must not be negative");
}

core::Task<core::Error> WeightedSemaphore::AcquireWhenFree(const core::Context& ctx, int64_t need,
                                                           int64_t n) {
  if (n < 0 || n > need) Fatal("semaphore: n must lie between 0 and what must be free");
  auto w = std::make_shared<Waiter>();
  w->need = need;
  w->n = n;
  {
    std::lock_guard lock(mu_);
    if (GrantableLocked(need)) {
      cur_ += n;
      co_return core::Error();
    }
    if (ctx.IsDone()) co_return ctx.Err();
    waiters_.push_back(w);
  }
  // Granted, then cancelled before it ran, it gives the units back below: the caller no longer
  // reads the result.
  auto wait = AwaitEventToTake(w->ready, ctx);
  core::Error err = co_await std::move(wait);
  if (!err) co_return core::Error();
  std::lock_guard lock(mu_);
  if (w->ready.IsSet()) {
    // Granted at the same moment as the wait ended: give the units back.
    cur_ -= n;
    NotifyLocked();
  } else {
    bool front = !waiters_.empty() && waiters_.front() == w;
    waiters_.remove(w);
    // Leaving the head of the line may let the next waiters in.
    if (front) NotifyLocked();
  }
  co_return err;
}

bool WeightedSemaphore::TryAcquireWhenFree(int64_t need, int64_t n) {
  if (n < 0 || n > need) Fatal("semaphore: n must lie between 0 and what must be free");
  std::lock_guard lock(mu_);
  if (!GrantableLocked(need)) return false;
  cur_ += n;
  return true;
}

void WeightedSemaphore::Release(int64_t n) {
  std::lock_guard lock(mu_);
  cur_ -= n;
  if (cur_ < 0) Fatal("semaphore: released more than held");
  NotifyLocked();
}

bool WeightedSemaphore::GrantableLocked(int64_t need) const {
  if (size_ - cur_ < need) return false;
  return order_ == Order::kFirstThatFits || waiters_.empty();
}

void WeightedSemaphore::NotifyLocked() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (size_ - cur_ < (*it)->need) {
      if (order_ == Order::kFirstInLine) break;
      ++it;
      continue;
    }
    cur_ += (*it)->n;
    // Setting under the lock keeps IsSet() in step with cur_ for a waiter that is leaving;
    // the resumption itself is posted, so nothing runs here.
    (*it)->ready.Set();
    it = waiters_.erase(it);
  }
}

int64_t WeightedSemaphore::Held() const {
  std::lock_guard lock(mu_);
  return cur_;
}

size_t WeightedSemaphore::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void WaitGroup::Reached(int64_t now) {
  if ((now >> 1) < 0) Fatal("sync: negative WaitGroup counter");
  if (now != kArmed) return;  // not zero, or nobody waits
  // Zero with a waiter armed: wake it, unless another Add came first (its own zero wakes it)
  // or another call woke it already. An event is made only here: most calls wake nobody, and
  // an event is an allocation.
  std::optional<core::Event> fire;
  {
    std::lock_guard lock(mu_);
    int64_t expected = kArmed;
    if (state_.compare_exchange_strong(expected, 0, std::memory_order_acq_rel)) {
      fire = std::move(zero_);
      zero_ = core::Event();
    }
  }
  if (fire) fire->Set();
}

std::optional<core::Event> WaitGroup::Arm() {
  std::optional<core::Event> fire;
  {
    std::lock_guard lock(mu_);
    const int64_t before = state_.fetch_or(kArmed, std::memory_order_acq_rel);
    if ((before >> 1) != 0) return zero_;
    // Zero already: nothing to wait for. An earlier waiter still armed is woken here, as the
    // Add that made the zero would have done once it got the lock: disarmed, it no longer will.
    if ((before & kArmed) != 0) {
      fire = std::move(zero_);
      zero_ = core::Event();
    }
    state_.fetch_and(~kArmed, std::memory_order_acq_rel);
  }
  if (fire) fire->Set();
  return std::nullopt;
}

core::Task<core::Error> WaitGroup::Wait(const core::Context& ctx) {
  std::optional<core::Event> ev = Arm();
  if (!ev) co_return core::Error();
  co_return co_await AwaitEvent(*ev, ctx);
}

void WaitGroup::WaitBlocking() {
  std::optional<core::Event> ev = Arm();
  if (ev) ev->WaitBlocking();
}

}  // namespace vt::xsync
