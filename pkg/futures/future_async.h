#pragma once

// Awaitable waits on futures for coroutines. They never block a thread of the event loop: the
// done signal is awaited through core::WaitEvent.

#include <utility>
#include <vector>

#include "pkg/core/executor.h"
#include "pkg/futures/future.h"

namespace vt::futures {

// As Waitable::WaitCtx, for coroutines. A lazy resolver taken here runs in this task. A future
// handed over with std::move whose other handles are gone by then gives its value up without a
// copy.
template <class T>
core::Task<Outcome<T>> AwaitCtx(Waitable<T> f, core::Context ctx) {
  if (f.PrepareWait()) co_return std::move(f).TakeResultAfterDone();
  core::Error err = co_await core::WaitEvent(f.Done(), ctx);
  if (!err || f.Done().IsSet()) co_return std::move(f).TakeResultAfterDone();
  co_return Outcome<T>{T{}, err};
}

// As Waitable::Wait, for coroutines.
template <class T>
core::Task<Outcome<T>> Await(Waitable<T> f) {
  co_return co_await AwaitCtx(std::move(f), core::Context::Background());
}

// As WaitAllSliceCtx, for coroutines.
template <class F>
core::Task<Outcome<std::vector<typename F::value_type>>> AwaitAllSliceCtx(core::Context ctx,
                                                                          std::vector<F> futures) {
  co_return co_await AwaitCtx<std::vector<typename F::value_type>>(internal::AllOf(futures), ctx);
}

// Starts a coroutine that resolves f with what fn's task returns (an Outcome<T> or Result<T>).
template <class T, class F>
void GoAsyncTask(Future<T> f, F fn) {
  core::Spawn([](Future<T> f, F fn) -> core::Task<void> {
    auto r = co_await fn();
    Outcome<T> o = internal::ToOutcome<T>(std::move(r));
    f.ResolveOrReject(std::move(o.first), std::move(o.second));
  }(std::move(f), std::move(fn)));
}

}  // namespace vt::futures
