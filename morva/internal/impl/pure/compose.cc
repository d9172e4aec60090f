/*
 * Holds the shared bookkeeping of composed outputs: who may answer an upstream transaction, which
 * answers are outstanding, and how children are started and closed. PendingAcks and InFlight
 * change their state under a mutex, and the change that reaches empty or zero takes the waiters'
 * event out and sets it after unlocking. Both wait through WaitReached, which checks the state
 * again after each wake-up.
 */
#include "morva/internal/impl/pure/compose.h"

#include <mutex>
#include <optional>
#include <utility>

#include "pkg/xsync/wait.h"

namespace morva::impl::pure {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

namespace {

// Until reached() holds under mu (no error) or ctx ends (its error). A waiter that finds it not
// reached makes `ev` (guarded by mu) if nobody has yet; whoever reaches the state sets and drops
// it.
template <class Reached>
Task<Error> WaitReached(std::mutex& mu, std::optional<vt::core::Event>& ev, Reached reached,
                        Context ctx) {
  // Another Add or Inc may come between the event and this task running again, so a wake-up proves
  // nothing until reached() is checked again.
  for (;;) {
    std::optional<vt::core::Event> wait;
    {
      std::lock_guard lock(mu);
      if (reached()) co_return Error();
      if (!ev) ev.emplace();
      // Keeps an event of its own, because the task that reaches the state empties ev before
      // setting it.
      wait = *ev;
    }
    Error err = co_await vt::xsync::AwaitEvent(*wait, ctx);
    if (err) co_return err;
  }
}

}  // namespace

const Error& ErrBrokerNoOutputs() {
  static const Error e("attempting to create broker output type with no outputs");
  return e;
}

Task<Error> UpstreamOnce::Ack(Context ctx, Error err) {
  // The claim comes before the await, so a second caller loses even while the first answer is
  // still on its way.
  if (!Claim()) co_return Error();
  co_return co_await t_.Ack(std::move(ctx), std::move(err));
}

// Does not look at done_; the caller must have won Claim() first, or upstream could be answered
// twice.
Task<Error> UpstreamOnce::AckClaimed(Context ctx, Error err) const {
  co_return co_await t_.Ack(std::move(ctx), std::move(err));
}

UpstreamOncePtr PendingAcks::Add(message::Transaction t) {
  auto u = std::make_shared<UpstreamOnce>(std::move(t));
  std::lock_guard lock(mu_);
  // The raw pointer is a sound key because the entry's own shared_ptr keeps that address in use.
  pending_.emplace(u.get(), u);
  return u;
}

void PendingAcks::Done(const UpstreamOncePtr& u) {
  std::optional<vt::core::Event> fire;
  {
    std::lock_guard lock(mu_);
    // A second Done for the same transaction erases nothing and stops here, which FailAll relies
    // on.
    if (pending_.erase(u.get()) == 0 || !pending_.empty()) return;
    fire.swap(idle_);
  }
  if (fire) fire->Set();
}

size_t PendingAcks::Count() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

Task<Error> PendingAcks::WaitEmpty(Context ctx) const {
  return WaitReached(mu_, idle_, [this] { return pending_.empty(); }, std::move(ctx));
}

Task<void> PendingAcks::FailAll(Error err) {
  std::vector<UpstreamOncePtr> all;
  {
    std::lock_guard lock(mu_);
    // Copied out because Done locks mu_ again and the answers are awaited; transactions added
    // after this stay pending.
    for (auto& kv : pending_) all.push_back(kv.second);
  }
  for (const UpstreamOncePtr& u : all) {
    if (u->Claim()) (void)co_await u->AckClaimed(Context(), err);
    Done(u);
  }
}

// Test and store share one lock, so of two racing starts one gets the slot and the other leaves it
// unchanged.
Error ClaimStart(std::mutex& mu, component::TransactionQueuePtr& slot,
                 const component::TransactionQueuePtr& queue) {
  std::lock_guard lock(mu);
  if (slot) return component::ErrAlreadyStarted();
  slot = queue;
  return Error();
}

void InFlight::Inc() {
  std::lock_guard lock(mu_);
  ++n_;
}

// Pairs with an earlier Inc; going from 2 to 1 wakes nobody, going from 1 to 0 does.
void InFlight::Dec() {
  std::optional<vt::core::Event> fire;
  {
    std::lock_guard lock(mu_);
    if (--n_ != 0) return;
    fire.swap(zero_);
  }
  if (fire) fire->Set();
}

int64_t InFlight::Count() const {
  std::lock_guard lock(mu_);
  return n_;
}

Task<Error> InFlight::WaitZero(Context ctx) const {
  return WaitReached(mu_, zero_, [this] { return n_ == 0; }, std::move(ctx));
}

vt::core::Result<std::vector<component::TransactionQueuePtr>> ConsumeEach(
    const std::vector<component::output::StreamedPtr>& outs) {
  std::vector<component::TransactionQueuePtr> queues;
  for (const auto& o : outs) {
    auto q = std::make_shared<component::TransactionQueue>(0);
    VT_RETURN_IF_ERROR(o->Consume(q));
    queues.push_back(std::move(q));
  }
  return queues;
}

component::ConnectionStatuses ConcatStatuses(
    const std::vector<component::output::StreamedPtr>& outs) {
  component::ConnectionStatuses all;
  for (const auto& o : outs) {
    component::ConnectionStatuses s = o->ConnectionStatus();
    all.insert(all.end(), s.begin(), s.end());
  }
  return all;
}

Task<Error> closeAllOutputs(Context ctx, std::vector<component::output::StreamedPtr> outs) {
  // All are told before the first wait, so the children close side by side instead of one after
  // another.
  for (const auto& o : outs) o->TriggerCloseNow();
  for (const auto& o : outs) {
    Error err = co_await o->WaitForClose(ctx);
    if (err) co_return err;
  }
  co_return Error();
}

}  // namespace morva::impl::pure
