#pragma once

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::xsync {

// No error once the event fires; the context's error when it ends first; ErrCanceled() when
// the awaiting operation is cancelled (an awaitable `||` that another branch won). The wait
// is core::WaitEvent's, which arms only its own copies of the event and the context.
inline core::Task<core::Error> AwaitEvent(core::Event ev, core::Context ctx) {
  return core::WaitEvent(std::move(ev), std::move(ctx));
}

// Sleeps d on the clock; the context's error when it ends first, ErrCanceled() when the
// awaiting operation is cancelled (core::Sleep, whose timer stops with the wait).
inline core::Task<core::Error> AwaitSleep(core::Context ctx, core::Duration d,
                                          core::Clock& clock = core::SystemClock()) {
  return core::Sleep(std::move(ctx), d, clock);
}

}  // namespace vt::xsync
