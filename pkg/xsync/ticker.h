#pragma once

#include <memory>
#include <mutex>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::xsync {

// Ticks every interval on a clock, counted from Start, however long its reader takes between
// waits; a tick nobody waited for is kept, further ones are dropped until it is taken. Each next
// tick is armed from inside the previous one, so on a stepped clock the cadence is exact. Stop
// (or the last owner going away) removes the pending timer.
class Ticker : public std::enable_shared_from_this<Ticker> {
 public:
  static std::shared_ptr<Ticker> Start(core::Clock& clock, core::Duration interval);
  ~Ticker();
  // Returns at the next tick (at once when one is pending), or with the context's error.
  core::Task<core::Error> Wait(core::Context ctx);
  void Stop();

 private:
  Ticker(core::Clock& clock, core::Duration interval) : clock_(clock), interval_(interval) {}
  void Arm();
  void Fire();

  core::Clock& clock_;
  const core::Duration interval_;
  std::mutex mu_;
  bool stopped_ = false;
  bool pending_ = false;
  std::shared_ptr<core::Timer> timer_;
  core::Event ticked_;
};

}  // namespace vt::xsync
