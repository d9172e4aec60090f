#pragma once

#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::xsync {

// No error once the event fires; the context's error when it ends first; ErrCanceled() when
// the awaiting operation is cancelled (an awaitable `||` that another branch won).
//
// Arming touches only its own copies: a source that fires on another thread while the wait is
// still being armed resumes the awaiting coroutine there at once, which frees the coroutine's
// frame and everything the initiation was given by reference.
core::Task<core::Error> AwaitEvent(core::Event ev, core::Context ctx);

}  // namespace vt::xsync

namespace vt::xsync {

// Sleeps d on the clock; the context's error when it ends first, ErrCanceled() when the
// awaiting operation is cancelled. Safe against a timer that fires while the wait is armed.
core::Task<core::Error> AwaitSleep(core::Context ctx, core::Duration d,
                                   core::Clock& clock = core::SystemClock());

}  // namespace vt::xsync
