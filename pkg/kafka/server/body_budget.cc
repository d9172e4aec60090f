#include "pkg/kafka/server/body_budget.h"

#include "pkg/xsync/fatal.h"
#include "pkg/xsync/wait.h"

namespace vt::kafka::server {

BodyBudget::BodyBudget(int64_t size) : size_(size) {
  if (size < 0) xsync::Fatal("body budget size must not be negative");
}

core::Task<core::Error> BodyBudget::Acquire(core::Context ctx, int64_t rest, int64_t n) {
  if (n < 0 || n > rest) xsync::Fatal("body budget: a grant must lie within the rest of its body");
  auto w = std::make_shared<Waiter>();
  w->rest = rest;
  w->n = n;
  {
    std::lock_guard lock(mu_);
    if (size_ - cur_ >= rest) {
      cur_ += n;
      co_return core::Error();
    }
    if (ctx.IsDone()) co_return ctx.Err();
    waiters_.push_back(w);
  }
  auto wait = xsync::AwaitEvent(w->ready, ctx);
  core::Error err = co_await std::move(wait);
  if (!err) co_return core::Error();
  std::lock_guard lock(mu_);
  if (w->ready.IsSet()) {
    // Granted at the same moment as the context ended: give the bytes back.
    cur_ -= n;
    NotifyLocked();
  } else {
    waiters_.remove(w);
  }
  co_return err;
}

bool BodyBudget::TryAcquire(int64_t rest, int64_t n) {
  if (n < 0 || n > rest) xsync::Fatal("body budget: a grant must lie within the rest of its body");
  std::lock_guard lock(mu_);
  if (size_ - cur_ < rest) return false;
  cur_ += n;
  return true;
}

void BodyBudget::Release(int64_t n) {
  if (n == 0) return;
  std::lock_guard lock(mu_);
  cur_ -= n;
  if (cur_ < 0) xsync::Fatal("body budget: released more than charged");
  NotifyLocked();
}

void BodyBudget::NotifyLocked() {
  for (auto it = waiters_.begin(); it != waiters_.end();) {
    if (size_ - cur_ < (*it)->rest) {
      ++it;
      continue;
    }
    cur_ += (*it)->n;
    // Setting under the lock keeps IsSet() in step with cur_ for a waiter that is leaving; the
    // resumption itself is posted, so nothing runs here.
    (*it)->ready.Set();
    it = waiters_.erase(it);
  }
}

int64_t BodyBudget::Held() const {
  std::lock_guard lock(mu_);
  return cur_;
}

size_t BodyBudget::Waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

}  // namespace vt::kafka::server
