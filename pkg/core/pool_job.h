#pragma once

// A plain job on a pool, its result taken when wanted. RunOnPool (executor.h) spawns a coroutine
// on the pool, which hands itself from pool thread to pool thread on the way back; a PoolJob is
// one post to the pool.

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "pkg/core/event.h"
#include "pkg/core/executor.h"

namespace vt::core {

// Work handed to a pool as one plain job, its result collected when it is wanted: at once when
// the job has finished, else by waiting for it. Starting it wakes one pool thread, and finishing
// it wakes a loop thread only when somebody waits for it, so a job started ahead of its result
// (a read of the next block while the current one is taken apart) costs no hand-over from the
// pool when it is done by then. The job runs whatever becomes of its taker.
template <class R>
class PoolJob {
 public:
  template <class F>
  static std::shared_ptr<PoolJob> Start(asio::thread_pool& pool, F fn) {
    auto job = std::make_shared<PoolJob>();
    asio::post(pool, [job, fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          job->value_.emplace();
        } else {
          job->value_.emplace(fn());
        }
      } catch (...) {
        job->thrown_ = std::current_exception();
      }
      job->done_.Set();
    });
    return job;
  }

  // Starts fn and waits for its result: RunOnPool's work as one plain job.
  template <class F>
  static Task<R> Run(asio::thread_pool& pool, F fn) {
    std::shared_ptr<PoolJob> job = Start(pool, std::move(fn));
    Task<R> taken = job->Take();
    if constexpr (std::is_void_v<R>) {
      co_await std::move(taken);
    } else {
      co_return co_await std::move(taken);
    }
  }

  bool done() const { return done_.IsSet(); }

  // The job's result (what it threw is thrown here), once it has finished; a cancelled wait
  // waits again, since the job goes on regardless. Taken once.
  Task<R> Take() {
    while (!done_.IsSet()) {
      Task<Error> waiting = WaitEvent(done_);
      (void)co_await std::move(waiting);
    }
    if (thrown_) std::rethrow_exception(thrown_);
    if constexpr (!std::is_void_v<R>) co_return std::move(*value_);
  }

 private:
  struct none {};
  std::optional<std::conditional_t<std::is_void_v<R>, none, R>> value_;
  std::exception_ptr thrown_;
  Event done_;  // set once value_ or thrown_ is
};

}  // namespace vt::core
