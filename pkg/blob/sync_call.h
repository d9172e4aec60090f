#pragma once

// Store calls block their thread; the clients underneath are coroutines. These helpers run one
// client call to completion on the default executor and wait for it on the calling thread.

#include <optional>

#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"

namespace vt::blob {

// The error of a blocking store call made from an executor thread, where the wait could starve
// the loop.
inline const core::Error& ErrBlockingOnExecutor() {
  static const core::Error* e = new core::Error(
      "blob: object storage calls block and must not run on an executor thread (use "
      "core::RunBlocking)");
  return *e;
}

template <class T>
std::optional<T> SyncCall(core::Task<T> t) {
  auto& ex = core::Executor::Default();
  if (ex.io().get_executor().running_in_this_thread()) return std::nullopt;
  auto wrapped = [](core::Task<T> t) -> core::Task<std::optional<T>> {
    co_return co_await std::move(t);
  };
  return core::RunSync(wrapped(std::move(t)), ex);
}

inline core::Error SyncError(core::Task<core::Error> t) {
  auto r = SyncCall(std::move(t));
  return r ? *r : ErrBlockingOnExecutor();
}

template <class T>
core::Result<T> SyncResult(core::Task<core::Result<T>> t) {
  auto r = SyncCall(std::move(t));
  if (!r) return ErrBlockingOnExecutor();
  return std::move(*r);
}

}  // namespace vt::blob
