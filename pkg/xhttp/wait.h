#pragma once

// Waits on events and time for the HTTP layer's coroutines.
//
// GCC 12 destroys twice a closure that is written inside a co_await expression, including
// closures nested in such a lambda, which releases their captures twice. The callbacks handed to
// AwaitSignal are therefore built as named objects, and copy what they use onto the stack before
// publishing the wait, since the wait may complete (and the callback's storage go away) on
// another thread at once.

#include <functional>
#include <memory>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::xhttp {

// No error when the event fires; the context's error when it ends first.
inline core::Task<core::Error> WaitEventSafe(core::Event ev, core::Context ctx) {
  if (ev.IsSet()) co_return core::Error();
  if (ctx.IsDone()) co_return ctx.Err();
  std::function<void(const std::shared_ptr<core::detail::WaitState>&)> arm =
      [ev, ctx](const std::shared_ptr<core::detail::WaitState>& st_in) {
        auto st = st_in;
        core::Event e = ev;
        core::Context c = ctx;
        st->Keep(e.OnSet([st] { st->Complete({}); }));
        if (!st->done()) st->Keep(c.OnDone([st, c] { st->Complete(c.Err()); }));
      };
  co_return co_await core::AwaitSignal(std::move(arm));
}

// Sleeps d on the system clock; the context's error when it ends first.
inline core::Task<core::Error> SleepSafe(core::Context ctx, core::Duration d) {
  if (ctx.IsDone()) co_return ctx.Err();
  if (d <= core::Duration(0)) co_return core::Error();
  std::function<void(const std::shared_ptr<core::detail::WaitState>&)> arm =
      [ctx, d](const std::shared_ptr<core::detail::WaitState>& st_in) {
        auto st = st_in;
        core::Context c = ctx;
        st->KeepTimer(core::SystemClock().AfterFunc(d, [st] { st->Complete({}); }));
        if (!st->done()) st->Keep(c.OnDone([st, c] { st->Complete(c.Err()); }));
      };
  co_return co_await core::AwaitSignal(std::move(arm));
}

}  // namespace vt::xhttp
