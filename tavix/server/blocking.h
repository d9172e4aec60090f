#pragma once

#include "pkg/core/executor.h"

namespace tavix::server {

// Runs fn on the blocking pool. The closure handed over holds one raw pointer only: GCC 12 can
// destroy the captures of a closure passed into a coroutine twice, which is harmless only for
// trivially destructible ones. `fn` lives in the caller's frame, which awaits it.
template <class F>
vt::core::Task<void> Blocking(F& fn) {
  F* p = &fn;
  co_await vt::core::RunBlocking([p] { (*p)(); });
}

// The same on the pool for calls that wait on the network (bucket reads).
template <class F>
vt::core::Task<void> BlockingIO(F& fn) {
  F* p = &fn;
  co_await vt::core::RunBlockingIO([p] { (*p)(); });
}

}  // namespace tavix::server
