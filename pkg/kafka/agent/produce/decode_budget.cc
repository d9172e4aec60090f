/*
 * Takes bytes from a shared atomic counter without a lock and keeps each request's own tally in
 * step with it.
 */
#include "pkg/kafka/agent/produce/decode_budget.h"

namespace vt::kafka::agent::produce {

bool DecodeBudget::TryTake(size_t n, size_t held) {
  size_t cur = used_.load(std::memory_order_acquire);
  for (;;) {
    // Comparing with total_ - cur avoids overflow in cur + n, and cur <= total_ keeps that
    // subtraction from wrapping. With total 100 and one holder of all 90 used bytes, taking 20
    // succeeds and leaves 110 in use; others are then refused.
    const bool fits = cur <= total_ && n <= total_ - cur;
    if (!fits && cur != held) return false;
    // A failed exchange reloads cur, so both conditions are judged afresh.
    if (used_.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel)) return true;
  }
}

void DecodeBudget::Give(size_t n) { used_.fetch_sub(n, std::memory_order_acq_rel); }

bool DecodeCharge::TakeTo(size_t target) {
  if (target <= held_) return true;
  if (budget_ != nullptr && !budget_->TryTake(target - held_, held_)) return false;
  held_ = target;
  return true;
}

void DecodeCharge::TrimTo(size_t target) {
  if (target >= held_) return;
  if (budget_ != nullptr) budget_->Give(held_ - target);
  held_ = target;
}

}  // namespace vt::kafka::agent::produce
