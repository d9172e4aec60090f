#pragma once

#include <cstdint>
#include <mutex>

#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::xsync {

// A reader/writer lock for holds that span awaits: waiting suspends the coroutine, never a
// thread. A waiting writer keeps new readers out, so a steady stream of readers cannot starve it.
// Unlocking is plain and may happen on any thread, also in a callback.
class RWMutex {
 public:
  // Takes the lock exclusively; the context's error when it ends first (nothing held then).
  core::Task<core::Error> Lock(core::Context ctx);
  void Unlock();
  // Takes the lock shared; the context's error when it ends first (nothing held then).
  core::Task<core::Error> RLock(core::Context ctx);
  // Takes the lock shared when no writer holds it or waits for it.
  bool TryRLock();
  void RUnlock();

  int64_t Readers() const;
  bool Locked() const;

 private:
  // Under mu_: the event current waiters wait on, replaced by a fresh one; the caller sets the
  // returned event after releasing mu_.
  core::Event NextLocked();

  mutable std::mutex mu_;
  int64_t readers_ = 0;
  int64_t writersWaiting_ = 0;
  bool writer_ = false;
  core::Event changed_;
};

}  // namespace vt::xsync
