/*
 * Splits one acknowledgement into several and joins them again: Derive raises a shared count, the
 * first call of a derived function lowers it, and the call that brings it to zero awaits the root.
 * The derived functions share ownership of the state, so they still work after the acker is
 * destroyed.
 */
#include "morva/internal/batch/combined_acker.h"

#include <atomic>

namespace morva::batch {
namespace {

vt::core::Task<vt::core::Error> DerivedAck(std::shared_ptr<CombinedAcker::State> state,
                                           std::shared_ptr<std::atomic<bool>> called,
                                           vt::core::Context ctx, vt::core::Error err) {
  // The atomic exchange lets one call through, so a repeat from another thread can't lower the
  // count twice.
  if (called->exchange(true)) co_return vt::core::Error();
  vt::core::Error report;
  bool last;
  {
    std::lock_guard lock(state->mu);
    last = --state->remaining == 0;
    if (err) state->err = std::move(err);
    report = state->err;
  }
  if (!last) co_return vt::core::Error();
  // The root is called outside the lock, by the task whose acknowledgement completed the count.
  auto root = state->root(std::move(ctx), std::move(report));
  co_return co_await std::move(root);
}

}  // namespace

CombinedAcker::CombinedAcker(message::AckFunc root) : state_(std::make_shared<State>()) {
  state_->root = std::move(root);
}

message::AckFunc CombinedAcker::Derive() {
  {
    std::lock_guard lock(state_->mu);
    ++state_->remaining;
  }
  auto called = std::make_shared<std::atomic<bool>>(false);
  return [state = state_, called](vt::core::Context ctx, vt::core::Error err) {
    return DerivedAck(state, called, std::move(ctx), std::move(err));
  };
}

}  // namespace morva::batch
