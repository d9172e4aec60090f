#pragma once

#include "pkg/chaos/chaos.h"
#include "pkg/core/executor.h"

namespace vt::chaos {

// The fault point for coroutines: the delay is a timer await on `clock`, cut short when the
// caller's context ends, so a delayed fault point holds no thread, only its own caller.
inline core::Task<core::Error> MaybeFaultAsync(std::string_view name,
                                               core::Context ctx = core::Context::Background(),
                                               core::Clock& clock = core::SystemClock()) {
  Decision d = Decide(name);
  if (d.delay > core::Duration(0)) {
    core::Task<core::Error> sleep = core::Sleep(ctx, d.delay, clock);
    co_await std::move(sleep);
  }
  co_return d.fail ? Error() : core::Error();
}

}  // namespace vt::chaos
