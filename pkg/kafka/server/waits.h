#pragma once

// Context-bounded sleeps and event waits for the front end's coroutines. The awaitables are
// built in their own statements: GCC 12 destroys temporaries of a co_await full-expression
// twice, which breaks the shared count of a context captured there.

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::kafka::server {

// Sleeps d on the clock; the context's error when it ends first.
core::Task<core::Error> SleepCtx(core::Context ctx, core::Duration d, core::Clock& clock);
// No error when the event fires; the context's error when it ends first.
core::Task<core::Error> WaitEventCtx(core::Event ev, core::Context ctx);

}  // namespace vt::kafka::server
