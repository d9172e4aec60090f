#include "pkg/xsync/rwmutex.h"

#include <utility>

#include "pkg/xsync/fatal.h"
#include "pkg/xsync/wait.h"

namespace vt::xsync {

core::Event RWMutex::NextLocked() { return std::exchange(changed_, core::Event()); }

core::Task<core::Error> RWMutex::Lock(core::Context ctx) {
  std::unique_lock lock(mu_);
  ++writersWaiting_;
  while (writer_ || readers_ > 0) {
    core::Event ev = changed_;
    lock.unlock();
    // A writer cancelled once woken gives up here (AwaitEventToTake) instead of taking the lock for
    // a caller that no longer reads the result, or throwing at its next wait while still counted as
    // waiting, which would keep readers out for good.
    core::Task<core::Error> waiting = AwaitEventToTake(ev, ctx);
    core::Error err = co_await std::move(waiting);
    lock.lock();
    if (err) {
      --writersWaiting_;
      core::Event wake = NextLocked();
      lock.unlock();
      // Readers held back by this writer may go on now.
      wake.Set();
      co_return err;
    }
  }
  --writersWaiting_;
  writer_ = true;
  co_return core::Error();
}

void RWMutex::Unlock() {
  std::unique_lock lock(mu_);
  if (!writer_) Fatal("RWMutex: Unlock of an unlocked lock");
  writer_ = false;
  core::Event wake = NextLocked();
  lock.unlock();
  wake.Set();
}

core::Task<core::Error> RWMutex::RLock(core::Context ctx) {
  std::unique_lock lock(mu_);
  while (writer_ || writersWaiting_ > 0) {
    core::Event ev = changed_;
    lock.unlock();
    core::Task<core::Error> waiting = AwaitEventToTake(ev, ctx);
    core::Error err = co_await std::move(waiting);
    lock.lock();
    if (err) co_return err;
  }
  ++readers_;
  co_return core::Error();
}

bool RWMutex::TryRLock() {
  std::lock_guard lock(mu_);
  if (writer_ || writersWaiting_ > 0) return false;
  ++readers_;
  return true;
}

void RWMutex::RUnlock() {
  std::unique_lock lock(mu_);
  if (readers_ <= 0) Fatal("RWMutex: RUnlock without a shared hold");
  if (--readers_ > 0) return;
  core::Event wake = NextLocked();
  lock.unlock();
  wake.Set();
}

int64_t RWMutex::Readers() const {
  std::lock_guard lock(mu_);
  return readers_;
}

bool RWMutex::Locked() const {
  std::lock_guard lock(mu_);
  return writer_;
}

}  // namespace vt::xsync
