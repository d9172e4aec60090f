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

// As AwaitEvent, for a waiter that goes on to take something the event announced (a permit, a
// lock): ErrCanceled() also when the cancellation reached it after the event fired but before it
// resumed. Taking then would leave what it took in a result that nobody reads.
inline core::Task<core::Error> AwaitEventToTake(core::Event ev, core::Context ctx) {
  core::Task<core::Error> waiting = core::WaitEvent(std::move(ev), std::move(ctx));
  core::Error err = co_await std::move(waiting);
  if (err) co_return err;
  core::asio::cancellation_state cs = co_await core::asio::this_coro::cancellation_state;
  if (cs.cancelled() != core::asio::cancellation_type::none) co_return core::ErrCanceled();
  co_return core::Error();
}

// Sleeps d on the clock; the context's error when it ends first, ErrCanceled() when the
// awaiting operation is cancelled (core::Sleep, whose timer stops with the wait).
inline core::Task<core::Error> AwaitSleep(core::Context ctx, core::Duration d,
                                          core::Clock& clock = core::SystemClock()) {
  return core::Sleep(std::move(ctx), d, clock);
}

}  // namespace vt::xsync
