#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include "pkg/core/event.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xsync/wait.h"

namespace vt::xsync {

// Remembers the result of a function that must run at most once however many tasks ask for
// it. An error is remembered like a value: there is no second attempt.
template <class T>
class OnceResult {
 public:
  using Fn = std::function<core::Task<core::Result<T>>()>;

  // The first caller runs fn; callers arriving meanwhile wait for it; every caller gets the
  // remembered result. Later callers' functions never run.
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
      core::Result<T> r = co_await fn();
      {
        std::lock_guard lock(mu_);
        memo_.emplace(std::move(r));
      }
      done_.Set();
    } else {
      (void)co_await AwaitEvent(done_, core::Context());
    }
    std::lock_guard lock(mu_);
    co_return *memo_;
  }

 private:
  std::mutex mu_;
  bool started_ = false;
  std::optional<core::Result<T>> memo_;
  core::Event done_;
};

}  // namespace vt::xsync
