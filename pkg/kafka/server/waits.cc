/*
 * Suspends a coroutine until a timer or an event fires, or until its context ends. Cases already
 * settled return without suspending; otherwise both sources are armed on one shared wait state,
 * whose completion supplies the result.
 */
#include "pkg/kafka/server/waits.h"

namespace vt::kafka::server {

using Arm = std::function<void(const std::shared_ptr<core::detail::WaitState>&)>;

core::Task<core::Error> SleepCtx(core::Context ctx, core::Duration d, core::Clock& clock) {
  if (ctx.IsDone()) co_return ctx.Err();
  if (d <= core::Duration(0)) co_return core::Error();
  core::Clock* clk = &clock;
  // The clock is held by pointer and must outlive the sleep.
  Arm arm = [clk, d, ctx](const std::shared_ptr<core::detail::WaitState>& st) {
    st->KeepTimer(clk->AfterFunc(d, [st] { st->Complete({}); }));
    // Arming the first source may already have completed the wait; the context is then left
    // unregistered.
    if (!st->done()) st->Keep(ctx.OnDone([st, ctx] { st->Complete(ctx.Err()); }));
  };
  auto wait = core::AwaitSignal(std::move(arm));
  core::Error e = co_await std::move(wait);
  co_return e;
}

core::Task<core::Error> WaitEventCtx(core::Event ev, core::Context ctx) {
  // A set event wins over an ended context.
  if (ev.IsSet()) co_return core::Error();
  if (ctx.IsDone()) co_return ctx.Err();
  Arm arm = [ev, ctx](const std::shared_ptr<core::detail::WaitState>& st) {
    st->Keep(ev.OnSet([st] { st->Complete({}); }));
    if (!st->done()) st->Keep(ctx.OnDone([st, ctx] { st->Complete(ctx.Err()); }));
  };
  auto wait = core::AwaitSignal(std::move(arm));
  core::Error e = co_await std::move(wait);
  co_return e;
}

}  // namespace vt::kafka::server
