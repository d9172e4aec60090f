#pragma once

#include <functional>
#include <string>

#include "pkg/core/clock.h"

namespace vt::xsync {

using CancelWatchdog = std::function<void()>;

// Arms a watchdog that stops the process with "watchdog fired after(<timeout>): <message>"
// unless the returned function is called before `timeout` has passed. messageFn runs only
// when it fires. Calling the function late does not prevent firing; calling it twice is
// harmless.
CancelWatchdog Watchdog(core::Duration timeout, std::function<std::string()> message_fn,
                        core::Clock& clock = core::SystemClock());

namespace internal {

// As Watchdog, with the action on firing passed in.
CancelWatchdog WatchdogWith(core::Duration timeout, std::function<std::string()> message_fn,
                            std::function<void(const std::string&)> panic_fn, core::Clock& clock);

}  // namespace internal
}  // namespace vt::xsync
