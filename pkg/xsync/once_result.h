#pragma once

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/core/sprintf.h"
#include "pkg/xsync/wait.h"

namespace vt::xsync {

// Remembers the result of a function that must run at most once however many tasks ask for
// it. An error is remembered like a value: there is no second attempt.
template <class T>
class OnceResult {
 public:
  using Fn = std::function<core::Task<core::Result<T>>()>;

  // The first caller runs fn; callers arriving meanwhile wait for it; every caller gets the
  // remembered result. Later callers' functions never run. A function that throws, or whose
  // caller's task ends before it returns, is remembered as a failure. A waiting caller whose
  // wait is cancelled (an awaitable `||` that another branch won) returns that cancellation.
  core::Task<core::Result<T>> Do(Fn fn) {
    bool run = false;
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        started_ = true;
        run = true;
      }
    }
    if (run) {
      // Remembers a failure and wakes the waiters on every way out of the run.
      struct Settle {
        OnceResult* self;
        bool done = false;
        ~Settle() {
          if (!done)
            self->Remember(core::Error("once result: the function ended without a result"));
        }
      } settle{this};
      core::Result<T> r = co_await Run(std::move(fn));
      settle.done = true;
      Remember(std::move(r));
    } else {
      core::Error waited = co_await AwaitEvent(done_, core::Context());
      if (waited) co_return waited;
    }
    std::lock_guard lock(mu_);
    co_return *memo_;
  }

 private:
  static core::Task<core::Result<T>> Run(Fn fn) {
    std::string thrown;
    try {
      auto call = fn();
      co_return co_await std::move(call);
    } catch (const std::exception& e) {
      thrown = e.what();
    } catch (...) {
      thrown = "unknown exception";
    }
    co_return core::Errorf("once result: the function failed: %s", thrown);
  }

  void Remember(core::Result<T> r) {
    {
      std::lock_guard lock(mu_);
      memo_.emplace(std::move(r));
    }
    done_.Set();
  }

  std::mutex mu_;
  bool started_ = false;
  std::optional<core::Result<T>> memo_;
  core::Event done_;
};

}  // namespace vt::xsync
