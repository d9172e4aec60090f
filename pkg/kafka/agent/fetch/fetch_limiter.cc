/*
 * Charges the bytes of each fetch attempt to one shared semaphore and gives them back in a single
 * release.
 */
#include "pkg/kafka/agent/fetch/fetch_limiter.h"

#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/fatal.h"

namespace vt::kafka::agent::fetch {

std::shared_ptr<FetchLimiter> NewFetchLimiter(int64_t max_bytes) {
  if (max_bytes > 0) return std::make_shared<SemaphoreBasedFetchLimiter>(max_bytes);
  return std::make_shared<NoopFetchLimiter>();
}

bool SemaphoreBasedFetchRequestLimiter::AcquireN(const core::Context&, int64_t n) {
  if (n < 0) return false;
  if (!semaphore_->TryAcquire(n)) return false;
  std::lock_guard lock(mu_);
  // The semaphore was charged before mu_ was taken, so a release or seal may have come in between.
  // The n bytes go back here, since num_bytes_ does not count them yet.
  if (released_ || sealed_) {
    semaphore_->Release(n);
    return false;
  }
  num_bytes_ += n;
  return true;
}

void SemaphoreBasedFetchRequestLimiter::Release() {
  int64_t n;
  {
    std::lock_guard lock(mu_);
    if (released_) {
      xsync::Fatal(
          xerrors::FormatInvariantViolation("semaphoreBasedFetchRequestLimiter released twice"));
    }
    released_ = true;
    n = num_bytes_;
    num_bytes_ = 0;
  }
  // Done outside mu_; an attempt that took nothing gives nothing back.
  if (n > 0) semaphore_->Release(n);
}

void SemaphoreBasedFetchRequestLimiter::Seal() {
  std::lock_guard lock(mu_);
  sealed_ = true;
}

int64_t SemaphoreBasedFetchRequestLimiter::Held() const {
  std::lock_guard lock(mu_);
  return num_bytes_;
}

}  // namespace vt::kafka::agent::fetch
