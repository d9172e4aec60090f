#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/error.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xsync/wait.h"

namespace vt::xretry {

// The settings of the retry engine.
struct RetryConfig {
  // 0: no limit.
  uint32_t attempts = 10;
  core::Duration delay = std::chrono::milliseconds(100);
  // 0: no cap on a single wait.
  core::Duration max_delay{0};
  // Each wait adds a random jitter drawn uniformly from [0, max_jitter).
  core::Duration max_jitter = std::chrono::milliseconds(100);
  // Whether a failed attempt may be retried; by default, unless it is marked not retryable.
  std::function<bool(const core::Error&)> retry_if;
  core::Context context;
  core::Clock* clock = nullptr;  // the system clock when unset
};

using Option = std::function<void(RetryConfig&)>;

Option Attempts(uint32_t n);
Option Delay(core::Duration d);
Option MaxDelay(core::Duration d);
Option MaxJitter(core::Duration d);
Option RetryIf(std::function<bool(const core::Error&)> pred);
Option Context(core::Context ctx);
Option WithClock(core::Clock& clock);

// Marks err as not retryable; its text and what it wraps stay as they are.
core::Error Unrecoverable(const core::Error& err);
bool IsRecoverable(const core::Error& err);

// The error of a run with an attempt limit that never succeeded: "All attempts fail:" and one
// line "#<n>: <text>" per failed attempt. It matches (core::Is) each listed error and unwraps
// to the last.
core::Error AllAttemptsFail(std::vector<core::Error> errors);
// The errors listed in an AllAttemptsFail error; empty for any other error.
std::vector<core::Error> AttemptErrors(const core::Error& err);

namespace internal {

core::Error StripMark(const core::Error& err);
// base × 2^n plus jitter, cut to the maximum delay when one is set.
core::Duration Backoff(const RetryConfig& cfg, uint32_t n);

}  // namespace internal

// Runs fn until it succeeds, with exponential back-off and jitter (see RetryConfig).
template <class T>
core::Task<core::Result<T>> Do(std::function<core::Task<core::Result<T>>()> fn,
                               std::vector<Option> opts) {
  RetryConfig cfg;
  cfg.retry_if = IsRecoverable;
  for (auto& o : opts) o(cfg);
  core::Clock& clock = cfg.clock != nullptr ? *cfg.clock : core::SystemClock();
  const core::Context ctx = cfg.context;
  if (ctx.IsDone()) co_return ctx.Err();

  if (cfg.attempts == 0) {
    for (uint32_t n = 0;;) {
      core::Result<T> r = co_await fn();
      if (r.ok()) co_return r;
      core::Error err = r.error();
      if (!IsRecoverable(err) || !cfg.retry_if(err)) co_return err;
      ++n;
      core::Error waited = co_await xsync::AwaitSleep(ctx, internal::Backoff(cfg, n), clock);
      if (waited) co_return ctx.Err() ? ctx.Err() : waited;
    }
  }

  std::vector<core::Error> errors;
  for (uint32_t k = 0; k < cfg.attempts; ++k) {
    core::Result<T> r = co_await fn();
    if (r.ok()) co_return r;
    core::Error err = r.error();
    errors.push_back(internal::StripMark(err));
    if (!cfg.retry_if(err) || k + 1 == cfg.attempts) break;
    core::Error waited = co_await xsync::AwaitSleep(ctx, internal::Backoff(cfg, k), clock);
    if (waited) {
      errors.push_back(ctx.Err() ? ctx.Err() : waited);
      break;
    }
  }
  co_return AllAttemptsFail(std::move(errors));
}

// The agent's retry wrapper: bound to ctx, base delay 250 ms, maximum delay 15 s, 4 attempts,
// then the caller's options, which override these.
template <class T>
core::Task<core::Result<T>> DoCtx(const core::Context& ctx,
                                  std::function<core::Task<core::Result<T>>()> retryable_func,
                                  std::vector<Option> opts = {}) {
  std::vector<Option> all = {Context(ctx), Delay(std::chrono::milliseconds(250)),
                             MaxDelay(std::chrono::seconds(15)), Attempts(4)};
  for (auto& o : opts) all.push_back(std::move(o));
  co_return co_await Do<T>(std::move(retryable_func), std::move(all));
}

}  // namespace vt::xretry
