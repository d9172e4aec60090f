#pragma once

#include "pkg/chaos/chaos.h"
#include "pkg/core/executor.h"

namespace vt::chaos {

// The fault point for coroutines: the delay is slept without holding a thread.
inline core::Task<core::Error> MaybeFaultAsync(std::string_view name) {
  Decision d = Decide(name);
  if (d.delay > core::Duration(0)) co_await core::Sleep(core::Context(), d.delay);
  co_return d.fail ? Error() : core::Error();
}

}  // namespace vt::chaos
