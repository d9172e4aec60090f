#include "morva/internal/component/input/batcher/batcher.h"

#include <optional>
#include <utility>

#include "morva/internal/component/processor/threads.h"

namespace morva::component::input::batcher {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

Task<Error> ForwardAck(message::Transaction upstream, Context ctx, Error err) {
  co_return co_await std::move(upstream).Ack(std::move(ctx), std::move(err));
}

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

Task<void> Impl::AckAll(const Pending& pending, const Context& ctx, Error err) {
  for (const std::shared_ptr<transaction::Tracked>& t : pending) {
    Error acked = co_await t->Ack(ctx, err);
    if (acked) break;
  }
}

Task<void> Impl::AckTask(std::shared_ptr<Impl> self,
                         std::shared_ptr<message::ResponseQueue> results, Pending pending,
                         Context now_ctx) {
  vt::xsync::Received<Error> res = co_await results->Receive(now_ctx);
  if (res.ok()) co_await AckAll(pending, now_ctx, *res);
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
    co_await AckAll(failed, now_ctx, flushed.error());
    co_return;
  }
  if (!flushed->has_value()) {
    // The processors dropped every pending message, which counts as delivered. Answered now,
    // not with the next batch: the child may wait for these answers before it closes its queue
    // at the end of its input, and then no next batch would ever come.
    Pending dropped;
    dropped.swap(pending);
    co_await AckAll(dropped, now_ctx, Error());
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
    co_await AckAll(failed, now_ctx, ErrTypeClosed());
    co_return;
  }
  acks_.Add(1);
  Pending handed;
  handed.swap(pending);
  vt::core::Spawn(AckTask(self, results, std::move(handed), now_ctx));
}

Task<void> Impl::Loop(std::shared_ptr<Impl> self) {
  std::pair<Context, vt::core::CancelFunc> now_pair = self->shutSig_.HardStopCtx(Context());
  std::pair<Context, vt::core::CancelFunc> soft_pair = self->shutSig_.SoftStopCtx(Context());
  const Context now_ctx = now_pair.first;
  const Context soft_ctx = soft_pair.first;
  TransactionQueuePtr in = self->child_->TransactionChan();
  Pending pending;
  std::optional<vt::core::TimePoint> due;
  bool soft_seen = false;
  // The child's input has ended: what it still sends are re-deliveries, and it closes its queue
  // only once everything it sent is answered, so nothing is held back to fill a batch.
  bool ended_seen = false;
  for (;;) {
    const vt::core::Duration until = self->batcher_->UntilNext();
    if (!due && until > vt::core::Duration(0)) due = self->clock_->Now() + until;
    Context wait_ctx = soft_seen ? now_ctx : soft_ctx;
    vt::core::CancelFunc cancel_wait;
    if (due) {
      std::pair<Context, vt::core::CancelFunc> timed =
          vt::core::WithDeadline(wait_ctx, *due, *self->clock_);
      wait_ctx = timed.first;
      cancel_wait = timed.second;
    }
    vt::core::CancelFunc cancel_end;
    if (!ended_seen) {
      std::pair<Context, vt::core::CancelFunc> until_end =
          shutdown::ContextUntil(wait_ctx, in->InputEnded());
      wait_ctx = until_end.first;
      cancel_end = until_end.second;
    }
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(wait_ctx);
    if (cancel_end) cancel_end();
    if (cancel_wait) cancel_wait();
    bool flush = false;
    if (got.ok()) {
      message::Transaction tran = std::move(*got);
      message::AckFunc forward = [tran](Context c, Error e) {
        return ForwardAck(tran, std::move(c), std::move(e));
      };
      auto tracked =
          std::make_shared<transaction::Tracked>(transaction::NewTracked(tran.Payload, forward));
      message::Batch& tagged = tracked->Message();
      for (size_t i = 0; i < tagged.Len(); ++i) {
        if (self->batcher_->Add(tagged.Get(static_cast<int64_t>(i)))) flush = true;
      }
      pending.push_back(std::move(tracked));
      // Once stopping or past the input's end, nothing waits for more messages to come.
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
    if (flush) co_await self->Flush(self, now_ctx, pending);
  }

  self->log_->Debug("Flushing remaining messages of batch.");
  co_await self->Flush(self, now_ctx, pending);
  self->log_->Debug("Waiting for pending acks to resolve before shutting down.");
  (void)co_await self->acks_.Wait();
  self->log_->Debug("Pending acks resolved.");
  // Whatever was never handed on is not delivered, and nobody else will answer it.
  co_await AckAll(pending, now_ctx, ErrTypeClosed());
  self->child_->TriggerCloseNow();
  (void)co_await self->child_->WaitForClose(Context());
  (void)co_await self->batcher_->Close(Context());
  self->messagesOut_->Close();
  self->shutSig_.TriggerHasStopped();
  soft_pair.second();
  now_pair.second();
}

}  // namespace morva::component::input::batcher
