#pragma once

// Work handed to the blocking pool as one plain job, its result collected when it is wanted: at
// once when the job has finished, else by waiting for it. Starting it wakes one pool thread, and
// finishing it wakes a loop thread only when somebody waits for it, so a result collected after
// the job is done costs the stream no hand-over from the pool; an awaited RunBlocking also hands
// its coroutine from pool thread to pool thread on the way.

#include <boost/asio/post.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {

template <class R>
class PoolJob {
 public:
  // Starts fn on the default executor's blocking pool.
  template <class F>
  static std::shared_ptr<PoolJob> Start(F fn) {
    auto job = std::make_shared<PoolJob>();
    boost::asio::post(vt::core::Executor::Default().blocking_pool(),
                      [job, fn = std::move(fn)]() mutable {
                        try {
                          job->value_.emplace(fn());
                        } catch (...) {
                          job->thrown_ = std::current_exception();
                        }
                        job->done_.Set();
                      });
    return job;
  }

  bool done() const { return done_.IsSet(); }

  // The job's result (what it threw is thrown here), once it has finished; a cancelled wait
  // waits again, since the job goes on regardless. Taken once.
  vt::core::Task<R> Take() {
    while (!done_.IsSet()) (void)co_await vt::core::WaitEvent(done_);
    if (thrown_) std::rethrow_exception(thrown_);
    co_return std::move(*value_);
  }

 private:
  std::optional<R> value_;
  std::exception_ptr thrown_;
  vt::core::Event done_;  // set once value_ or thrown_ is
};

// Runs fn on the blocking pool and resumes with its result.
template <class F>
vt::core::Task<std::invoke_result_t<F&>> OnPool(F fn) {
  using R = std::invoke_result_t<F&>;
  std::shared_ptr<PoolJob<R>> job = PoolJob<R>::Start(std::move(fn));
  vt::core::Task<R> taken = job->Take();
  co_return co_await std::move(taken);
}

}  // namespace morva::impl::io
