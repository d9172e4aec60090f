/*
 * Counts retries since the last reset and makes those past the free allowance sleep, with the
 * exponential form adjusting the period before it hands over to the plain one.
 */
#include "morva/internal/old/util/throttle/throttle.h"

#include <algorithm>

#include "morva/internal/shutdown/signaller.h"
#include "pkg/xsync/wait.h"

namespace morva::throttle {

Type::Type(Options opts)
    : opts_(std::move(opts)), throttle_period_ns_(opts_.throttle_period.count()) {}

void Type::Reset() {
  consecutive_retries_.store(0);
  throttle_period_ns_.store(opts_.throttle_period.count());
}

vt::core::Task<bool> Type::RetryWithContext(vt::core::Context ctx) {
  if (consecutive_retries_.fetch_add(1) + 1 <= opts_.unthrottled_retries) co_return true;
  const vt::core::Duration wait(throttle_period_ns_.load());
  vt::core::Context bounded = ctx;
  vt::core::CancelFunc cancel;
  if (opts_.close) {
    auto derived = shutdown::ContextUntil(ctx, *opts_.close);
    bounded = derived.first;
    cancel = derived.second;
  }
  vt::core::Error err = co_await vt::xsync::AwaitSleep(bounded, wait, *opts_.clock);
  if (cancel) cancel();
  co_return !err;
}

vt::core::Task<bool> Type::ExponentialRetryWithContext(vt::core::Context ctx) {
  const int64_t period = throttle_period_ns_.load();
  const int64_t ceiling = opts_.max_exponential_period.count();
  // The count does not yet include this call. With 3 free retries the fourth call still waits the
  // base period, and the fifth is the first to double it.
  if (consecutive_retries_.load() > opts_.unthrottled_retries && period < ceiling) {
    // Comparing with half the ceiling avoids an overflowing product: with a ceiling of 60 s, 32 s
    // goes straight to 60 s.
    throttle_period_ns_.store(std::min(period > ceiling / 2 ? ceiling : period * 2, ceiling));
  }
  co_return co_await RetryWithContext(std::move(ctx));
}

}  // namespace morva::throttle
