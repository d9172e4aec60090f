/*
 * Builds the watchdog from a single clock timer: firing formats the message and hands it to an
 * action, and the returned function stops the timer.
 */
#include "pkg/xsync/watchdog.h"

#include "pkg/core/sprintf.h"
#include "pkg/xsync/fatal.h"

namespace vt::xsync {
namespace internal {

CancelWatchdog WatchdogWith(core::Duration timeout, std::function<std::string()> message_fn,
                            std::function<void(const std::string&)> panic_fn, core::Clock& clock) {
  auto timer = clock.AfterFunc(
      timeout, [timeout, message_fn = std::move(message_fn), panic_fn = std::move(panic_fn)] {
        panic_fn(core::Sprintf("watchdog fired after(%s): %s", core::FormatDuration(timeout),
                               message_fn()));
      });
  // The closure holds its own reference to the timer, so it can be called long after this function
  // returned.
  return [timer] { timer->Stop(); };
}

}  // namespace internal

CancelWatchdog Watchdog(core::Duration timeout, std::function<std::string()> message_fn,
                        core::Clock& clock) {
  return internal::WatchdogWith(
      timeout, std::move(message_fn), [](const std::string& m) { Fatal(m); }, clock);
}

}  // namespace vt::xsync
