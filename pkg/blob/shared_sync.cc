/*
 * Hands out numbered tickets under one mutex and lets one caller at a time run the sync with the
 * mutex released.
 */
#include "pkg/blob/shared_sync.h"

namespace vt::blob {

core::Error SharedSync::Sync(const std::function<core::Error()>& sync) {
  std::unique_lock l(mu_);
  const uint64_t ticket = ++requested_;
  ++callers_;
  while (done_ < ticket) {
    if (running_) {
      cv_.wait(l);
      continue;
    }
    running_ = true;
    // Fixed before unlocking: if tickets 2 to 7 wait, this run answers all six, and ticket 8,
    // taken during it, waits for another.
    const uint64_t from = done_ + 1, to = requested_;
    l.unlock();
    core::Error err = sync();
    l.lock();
    running_ = false;
    done_ = to;
    if (err) failures_.push_back({from, to, err});
    cv_.notify_all();
  }
  core::Error result;
  for (const Failure& f : failures_) {
    if (f.from <= ticket && ticket <= f.to) result = f.err;
  }
  // Every ticket handed out has been answered once no caller is left.
  if (--callers_ == 0) failures_.clear();
  return result;
}

int SharedSync::Callers() const {
  std::lock_guard l(mu_);
  return callers_;
}

}  // namespace vt::blob
