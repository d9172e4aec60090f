/*
 * Implements a repeating tick as a chain of one-shot timers: each firing records a tick, wakes the
 * waiters and arms the next timer until Stop.
 */
#include "pkg/xsync/ticker.h"

#include <utility>

namespace vt::xsync {

std::shared_ptr<Ticker> Ticker::Start(core::Clock& clock, core::Duration interval) {
  std::shared_ptr<Ticker> t(new Ticker(clock, interval));
  t->Arm();
  return t;
}

Ticker::~Ticker() { Stop(); }

void Ticker::Arm() {
  // weak_from_this is empty until a shared_ptr owns the object, so arming happens in Start and not
  // in the constructor. The timer does not keep the ticker alive.
  std::weak_ptr<Ticker> weak = weak_from_this();
  std::lock_guard lock(mu_);
  if (stopped_) return;
  timer_ = clock_.AfterFunc(interval_, [weak] {
    if (std::shared_ptr<Ticker> t = weak.lock()) t->Fire();
  });
}

void Ticker::Fire() {
  core::Event wake;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    pending_ = true;
    wake = std::exchange(ticked_, core::Event());
  }
  wake.Set();
  Arm();
}

core::Task<core::Error> Ticker::Wait(core::Context ctx) {
  for (;;) {
    core::Event ev;
    {
      std::lock_guard lock(mu_);
      if (pending_) {
        pending_ = false;
        co_return core::Error();
      }
      ev = ticked_;
    }
    // Several waiters may wake on one tick; the loop lets one take pending_ and sends the others
    // back to wait.
    core::Error err = co_await core::WaitEvent(ev, ctx);
    if (err) co_return err;
  }
}

void Ticker::Stop() {
  std::shared_ptr<core::Timer> t;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    t = std::move(timer_);
  }
  if (t) t->Stop();
}

}  // namespace vt::xsync
