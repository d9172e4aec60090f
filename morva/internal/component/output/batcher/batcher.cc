#include "morva/internal/component/output/batcher/batcher.h"

#include <optional>
#include <utility>
#include <vector>

#include "morva/internal/component/batch_gather.h"
#include "morva/internal/transaction/tracked.h"
#include "pkg/xsync/wait.h"

namespace morva::component::output::batcher {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;
using Pending = std::vector<transaction::Tracked>;

// Answers every transaction of the list, also when an earlier answer could not be delivered.
Task<void> AckAll(std::shared_ptr<Pending> pending, Context ctx, Error err) {
  co_await transaction::AckAll(*pending, ctx, err);
}

// Waits for the child's result of one batch and passes it to the transactions it was made of;
// at the hard stop it gives up without answering.
Task<void> AckBatch(std::shared_ptr<message::ResponseQueue> res, std::shared_ptr<Pending> pending,
                    Context soft_ctx, std::shared_ptr<vt::xsync::WaitGroup> wg) {
  vt::xsync::Received<Error> got = co_await res->Receive(soft_ctx);
  if (got.ok()) co_await AckAll(pending, soft_ctx, *got);
  wg->Done();
}

}  // namespace

// The period timer: fires an event once its time has passed.
class Impl::Period {
 public:
  explicit Period(vt::core::Clock& clock) : clock_(clock) {}
  ~Period() { Stop(); }
  bool Running() const { return timer_ != nullptr; }
  void Start(vt::core::Duration d) {
    Stop();
    fired_ = vt::core::Event();
    vt::core::Event ev = fired_;
    timer_ = clock_.AfterFunc(d, [ev] { ev.Set(); });
  }
  void Stop() {
    if (timer_) timer_->Stop();
    timer_.reset();
  }
  const vt::core::Event& Fired() const { return fired_; }

 private:
  vt::core::Clock& clock_;
  std::shared_ptr<vt::core::Timer> timer_;
  vt::core::Event fired_;
};

std::shared_ptr<Impl> Impl::New(std::unique_ptr<batch::policy::Batcher> policy, StreamedPtr child,
                                vt::core::Clock& clock) {
  std::shared_ptr<Impl> b(new Impl());
  b->policy_ = std::move(policy);
  b->child_ = std::move(child);
  b->clock_ = &clock;
  return b;
}

Error Impl::Consume(TransactionQueuePtr queue) {
  if (started_.exchange(true)) return ErrAlreadyStarted();
  Error err = child_->Consume(messages_out_);
  if (err) return err;
  messages_in_ = std::move(queue);
  messages_out_->FollowEnd(*messages_in_);
  vt::core::Executor::Default().Spawn(Loop(shared_from_this()));
  return Error();
}

Task<Error> Impl::WaitForClose(Context ctx) {
  co_return co_await sig_.WaitForHasStopped(std::move(ctx));
}

Task<void> Impl::Loop(std::shared_ptr<Impl> self) {
  auto now_pair = self->sig_.HardStopCtx(Context());
  const Context now_ctx = now_pair.first;
  auto soft_pair = self->sig_.SoftStopCtx(Context());
  const Context soft_ctx = soft_pair.first;
  batch::policy::Batcher& policy = *self->policy_;
  Period period(*self->clock_);
  // The loop is spawned on its own, so nothing cancels its receives (see Receiver).
  TransactionQueue::Receiver rx(*self->messages_in_);
  BatchGather gather(policy);
  rx.SetStep(&gather);
  // What the policy holds, taken from the gathering for a flush or a final answer.
  auto take_pending = [&gather] {
    return std::make_shared<Pending>(std::exchange(gather.pending, Pending()));
  };
  // Past the input's end nothing waits for more messages: the input closes the queue only once
  // what it sent is answered.
  bool ended_seen = false;

  // What a wait for the next transaction runs under: the soft stop, the period's timer while it
  // runs, and the input's end until it has been seen. Made anew only when one of those changes,
  // so that waits in a row share them (and the queue's registration for them).
  using Derived = std::pair<Context, vt::core::CancelFunc>;
  std::optional<Derived> period_wait;
  std::optional<Derived> end_wait;
  auto drop_waits = [&] {
    if (end_wait) end_wait->second();
    if (period_wait) period_wait->second();
    end_wait.reset();
    period_wait.reset();
  };
  auto stop_period = [&] {
    drop_waits();
    period.Stop();
  };

  for (;;) {
    if (self->sig_.IsSoftStopSignalled()) break;
    if (!period.Running() && policy.UntilNext() > vt::core::Duration(0)) {
      drop_waits();
      period.Start(policy.UntilNext());
    }
    if (!period_wait) {
      period_wait = period.Running() ? shutdown::ContextUntil(soft_ctx, period.Fired())
                                     : vt::core::WithCancel(soft_ctx);
    }
    if (!end_wait) {
      end_wait = ended_seen
                     ? vt::core::WithCancel(period_wait->first)
                     : shutdown::ContextUntil(period_wait->first, self->messages_in_->InputEnded());
    }
    // Past the input's end nothing waits for more messages.
    gather.flush_each = ended_seen;
    std::optional<vt::xsync::Received<message::Transaction>> polled = rx.Poll(end_wait->first);
    if (!polled) polled = co_await rx.WaitNext(end_wait->first);
    const bool filled = !polled;  // a step took a transaction that filled the batch
    vt::xsync::Received<message::Transaction> got =
        filled ? vt::xsync::Received<message::Transaction>() : std::move(*polled);
    if (end_wait->first.IsDone()) drop_waits();

    bool flush = false;
    if (filled) {
      flush = true;
    } else if (got.ok()) {
      if (gather.Add(std::move(*got))) flush = true;
      if (ended_seen) flush = true;
    } else if (vt::core::Is(got.error(), vt::xsync::ErrChannelClosed())) {
      if (policy.Count() == 0) break;
      if (period.Running()) {
        (void)co_await vt::xsync::AwaitEvent(period.Fired(), soft_ctx);
        stop_period();
      }
      flush = true;
    } else if (self->sig_.IsSoftStopSignalled()) {
      flush = true;
    } else if (!ended_seen && self->messages_in_->InputEnded().IsSet()) {
      ended_seen = true;
      drop_waits();
      flush = true;
    } else if (period.Running() && period.Fired().IsSet()) {
      stop_period();
      flush = true;
    }
    if (!flush) continue;

    vt::core::Result<std::optional<message::Batch>> flushed = co_await policy.Flush(now_ctx);
    if (!flushed.ok()) {
      // The policy's processors failed and dropped the messages: their transactions fail now,
      // rather than being settled, as if written, by the next batch.
      co_await AckAll(take_pending(), now_ctx, flushed.error());
      continue;
    }
    // Nothing came out: the processors dropped every pending message, which counts as
    // delivered. Answered now, not with the next batch: at the end of an input that waits for
    // these answers before it closes its queue, no next batch would ever come.
    if (!flushed->has_value()) {
      co_await AckAll(take_pending(), now_ctx, Error());
      continue;
    }
    // Room for the answer, so that the child never waits for this layer to take it.
    auto res = std::make_shared<message::ResponseQueue>(1);
    message::Transaction out = message::NewTransaction(std::move(**flushed), res);
    Error sent = co_await self->messages_out_->Send(soft_ctx, std::move(out));
    if (sent) break;
    self->acks_->Add(1);
    vt::core::Executor::Default().Spawn(AckBatch(res, take_pending(), soft_ctx, self->acks_));
  }

  stop_period();
  // What no batch will carry any more fails, rather than leaving its upstream waiting.
  co_await AckAll(take_pending(), now_ctx, ErrTypeClosed());
  self->messages_out_->Close();
  // The child drains what it was given before it stops; only a forced stop cuts it short.
  Error drained = co_await self->child_->WaitForClose(now_ctx);
  self->child_->TriggerCloseNow();
  if (drained) (void)co_await self->child_->WaitForClose(Context());
  (void)co_await self->acks_->Wait(now_ctx);
  (void)co_await policy.Close(Context());
  self->sig_.TriggerHasStopped();
  soft_pair.second();
  now_pair.second();
}

vt::core::Result<StreamedPtr> NewFromConfig(const batch::policy::Config& conf, StreamedPtr child,
                                            batch::policy::Deps deps) {
  if (conf.IsNoop()) return child;
  vt::core::Clock* clock = deps.clock;
  vt::core::Result<std::unique_ptr<batch::policy::Batcher>> policy =
      batch::policy::Batcher::New(conf, std::move(deps));
  if (!policy.ok()) {
    return Error::Wrap("failed to construct batch policy: " + policy.error().message(),
                       policy.error());
  }
  return StreamedPtr(Impl::New(std::move(*policy), std::move(child), *clock));
}

}  // namespace morva::component::output::batcher
