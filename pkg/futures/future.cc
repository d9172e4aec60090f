/*
 * Posts callables to the default executor's blocking pool; the caller never runs them inline.
 */
#include "pkg/futures/future.h"

#include "pkg/core/executor.h"

namespace vt::futures::internal {

void StartTask(std::function<void()> fn) {
  boost::asio::post(core::Executor::Default().blocking_pool(), std::move(fn));
}

}  // namespace vt::futures::internal
