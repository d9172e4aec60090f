#include "morva/internal/component/input/batcher/batcher.h"

#include <optional>
#include <utility>

#include "morva/internal/component/batch_gather.h"
#include "morva/internal/component/processor/threads.h"

namespace morva::component::input::batcher {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

}  // namespace

std::shared_ptr<Impl> Impl::New(std::unique_ptr<batch::policy::Batcher> policy, StreamedPtr child,
                                log::ModularPtr log, vt::core::Clock& clock) {
  std::shared_ptr<Impl> b(new Impl());
  b->log_ = std::move(log);
  b->child_ = std::move(child);
  b->batcher_ = std::move(policy);
  b->clock_ = &clock;
  vt::core::Spawn(Loop(b));
  return b;
}

void Impl::TriggerStopConsuming() {
  shutSig_.TriggerSoftStop();
  child_->TriggerStopConsuming();
}

Task<Error> Impl::WaitForClose(Context ctx) {
  co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
}

Task<void> Impl::AckTask(std::shared_ptr<Impl> self,
                         std::shared_ptr<message::ResponseQueue> results, Pending pending,
                         Context now_ctx) {
  vt::xsync::Received<Error> res = co_await results->Receive(now_ctx);
  if (res.ok()) co_await transaction::AckAll(pending, now_ctx, *res);
  self->acks_.Done();
}

Task<void> Impl::Flush(std::shared_ptr<Impl> self, const Context& now_ctx, Pending& pending) {
  Task<Result<std::optional<message::Batch>>> flush = batcher_->Flush(now_ctx);
  Result<std::optional<message::Batch>> flushed =
      co_await processor::ProcessorThreads::Default().Run(std::move(flush));
  if (!flushed.ok()) {
    // The policy's processors failed and dropped the messages: they were not delivered.
    Pending failed;
    failed.swap(pending);
    co_await transaction::AckAll(failed, now_ctx, flushed.error());
    co_return;
  }
  if (!flushed->has_value()) {
    // The processors dropped every pending message, which counts as delivered. Answered now,
    // not with the next batch: the child may wait for these answers before it closes its queue
    // at the end of its input, and then no next batch would ever come.
    Pending dropped;
    dropped.swap(pending);
    co_await transaction::AckAll(dropped, now_ctx, Error());
    co_return;
  }
  auto results = std::make_shared<message::ResponseQueue>(1);
  message::Transaction t = message::NewTransaction(std::move(**flushed), results);
  Error sent = co_await messagesOut_->Send(now_ctx, std::move(t));
  if (sent) {
    // The hard stop: never handed on, so not delivered (and not to be taken for a dropped flush
    // by the next one).
    Pending failed;
    failed.swap(pending);
    co_await transaction::AckAll(failed, now_ctx, ErrTypeClosed());
    co_return;
  }
  acks_.Add(1);
  Pending handed;
  handed.swap(pending);
  pending.reserve(handed.size());
  vt::core::Spawn(AckTask(self, results, std::move(handed), now_ctx));
}

Task<void> Impl::Loop(std::shared_ptr<Impl> self) {
  std::pair<Context, vt::core::CancelFunc> now_pair = self->shutSig_.HardStopCtx(Context());
  std::pair<Context, vt::core::CancelFunc> soft_pair = self->shutSig_.SoftStopCtx(Context());
  const Context now_ctx = now_pair.first;
  const Context soft_ctx = soft_pair.first;
  TransactionQueuePtr in = self->child_->TransactionChan();
  // The loop is spawned on its own, so nothing cancels its receives (see Receiver).
  TransactionQueue::Receiver rx(*in);
  BatchGather gather(*self->batcher_);
  rx.SetStep(&gather);
  Pending& pending = gather.pending;
  std::optional<vt::core::TimePoint> due;
  bool soft_seen = false;
  // The child's input has ended: what it still sends are re-deliveries, and it closes its queue
  // only once everything it sent is answered, so nothing is held back to fill a batch.
  bool ended_seen = false;
  // What a receive waits under: the soft stop (the hard stop once the soft one is seen), the
  // child's end of input until it is seen, and the period's deadline. Made again only when one
  // of these changes, not for every transaction received.
  Context until_ctx;  // the stop and the end of input
  vt::core::CancelFunc cancel_until;
  bool until_soft = false, until_ended = false, until_made = false;
  Context wait_ctx;  // until_ctx and the deadline
  vt::core::CancelFunc cancel_wait;
  std::optional<vt::core::TimePoint> wait_due;
  bool wait_made = false;
  auto release_waits = [&] {
    if (cancel_wait) cancel_wait();
    cancel_wait = nullptr;
    if (cancel_until) cancel_until();
    cancel_until = nullptr;
  };
  for (;;) {
    if (!due) {
      const vt::core::Duration until = self->batcher_->UntilNext();
      if (until > vt::core::Duration(0)) due = self->clock_->Now() + until;
    }
    if (!until_made || until_soft != soft_seen || until_ended != ended_seen) {
      release_waits();
      until_ctx = soft_seen ? now_ctx : soft_ctx;
      if (!ended_seen) {
        std::pair<Context, vt::core::CancelFunc> until_end =
            shutdown::ContextUntil(until_ctx, in->InputEnded());
        until_ctx = until_end.first;
        cancel_until = until_end.second;
      }
      until_soft = soft_seen;
      until_ended = ended_seen;
      until_made = true;
      wait_made = false;
    }
    if (!wait_made || wait_due != due) {
      if (cancel_wait) cancel_wait();
      cancel_wait = nullptr;
      wait_ctx = until_ctx;
      if (due) {
        std::pair<Context, vt::core::CancelFunc> timed =
            vt::core::WithDeadline(until_ctx, *due, *self->clock_);
        wait_ctx = timed.first;
        cancel_wait = timed.second;
      }
      wait_due = due;
      wait_made = true;
    }
    // Once stopping or past the input's end, nothing waits for more messages to come.
    gather.flush_each = soft_seen || ended_seen;
    std::optional<vt::xsync::Received<message::Transaction>> polled = rx.Poll(wait_ctx);
    if (!polled) polled = co_await rx.WaitNext(wait_ctx);
    const bool filled = !polled;  // a step took a transaction that filled the batch
    vt::xsync::Received<message::Transaction> got =
        filled ? vt::xsync::Received<message::Transaction>() : std::move(*polled);
    bool flush = false;
    if (filled) {
      flush = true;
    } else if (got.ok()) {
      if (gather.Add(std::move(*got))) flush = true;
      if (soft_seen || ended_seen) flush = true;
    } else if (self->shutSig_.IsHardStopSignalled()) {
      break;
    } else if (vt::core::Is(got.error(), vt::xsync::ErrChannelClosed())) {
      if (due) {
        std::pair<Context, vt::core::CancelFunc> timer =
            vt::core::WithDeadline(soft_ctx, *due, *self->clock_);
        (void)co_await vt::core::WaitDone(timer.first);
        timer.second();
      }
      co_await self->Flush(self, now_ctx, pending);
      break;
    } else if (!ended_seen && in->InputEnded().IsSet()) {
      ended_seen = true;
      // Announced downstream only once what this layer held is handed on: a reader that takes
      // the announcement for the end of new messages (a join) would otherwise miss them.
      co_await self->Flush(self, now_ctx, pending);
      self->messagesOut_->AnnounceEnd();
      continue;
    } else if (!soft_seen && self->shutSig_.IsSoftStopSignalled()) {
      soft_seen = true;
      flush = true;
    } else {
      due.reset();  // the period has passed
      flush = true;
    }
    // The period's timer is not restarted by a flush for another reason: when it fires it hands
    // on whatever is pending then.
    if (flush) co_await self->Flush(self, now_ctx, pending);
  }
  release_waits();

  self->log_->Debug("Flushing remaining messages of batch.");
  co_await self->Flush(self, now_ctx, pending);
  self->log_->Debug("Waiting for pending acks to resolve before shutting down.");
  (void)co_await self->acks_.Wait();
  self->log_->Debug("Pending acks resolved.");
  // Whatever was never handed on is not delivered, and nobody else will answer it.
  co_await transaction::AckAll(pending, now_ctx, ErrTypeClosed());
  self->child_->TriggerCloseNow();
  (void)co_await self->child_->WaitForClose(Context());
  (void)co_await self->batcher_->Close(Context());
  self->messagesOut_->Close();
  self->shutSig_.TriggerHasStopped();
  soft_pair.second();
  now_pair.second();
}

}  // namespace morva::component::input::batcher
