#include "morva/internal/pipeline/processor.h"

#include <atomic>
#include <optional>
#include <utility>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/processor/threads.h"
#include "morva/internal/message/collapsed_count.h"
#include "morva/internal/message/sort_group.h"
#include "pkg/xsync/weighted.h"

namespace morva::pipeline {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The merged results of the derived transactions of one fanned-out transaction. An incoming
// batch of one message is not tagged (no group): every derived message comes from it.
struct FanOut {
  FanOut(std::optional<message::SortGroup> g, message::Batch b)
      : group(std::move(g)), tagged(std::move(b)) {}
  const std::optional<message::SortGroup> group;
  const message::Batch tagged;
  std::mutex mu;
  std::optional<batch::Error> batch_err;  // guarded by mu
  Error general;                          // guarded by mu
  vt::xsync::WaitGroup outstanding;
};

// The incoming result once every derived transaction has answered.
Error MergedResult(FanOut& fan) {
  std::lock_guard lock(fan.mu);
  if (fan.general) return fan.general;
  if (fan.batch_err) return fan.batch_err->ToError();
  return Error();
}

void Record(FanOut& fan, message::Batch& derived, const Error& err) {
  std::lock_guard lock(fan.mu);
  if (!fan.batch_err) fan.batch_err.emplace(batch::NewError(fan.tagged, err));
  for (size_t i = 0; i < derived.Len(); ++i) {
    const int64_t index = fan.group ? fan.group->GetIndex(derived.At(i)) : 0;
    // A message packed from several (an archive) traces back to the first of them only: which
    // others it holds is unknown, so the whole incoming batch fails.
    const bool packed =
        index >= 0 && static_cast<size_t>(index) < fan.tagged.Len() &&
        message::PackedBeyond(derived.At(i), fan.tagged.At(static_cast<size_t>(index)));
    if (index < 0 || packed) {
      fan.general = err;
    } else {
      fan.batch_err->Failed(index, err);
    }
  }
}

// The acknowledgement of one derived transaction: records a failure against the incoming
// batch's positions and counts the transaction as answered, once.
Task<Error> MergeAck(std::shared_ptr<FanOut> fan, message::Batch derived,
                     std::shared_ptr<std::atomic<bool>> answered, Error err) {
  if (err) Record(*fan, derived, err);
  if (!answered->exchange(true)) fan->outstanding.Done();
  co_return Error();
}

// Sends each derived batch as a transaction of its own, then answers the incoming one with
// their merged results. A frame of its own: most transactions give one batch and never come
// here.
Task<bool> SendFannedOut(const Context& now_ctx, const component::TransactionQueuePtr& out_queue,
                         message::Transaction tran, std::shared_ptr<FanOut> fan,
                         component::processor::Batches results) {
  for (message::Batch& b : results) {
    message::Batch copy = b.ShallowCopy();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    message::AckFunc merge = message::ForwardingAck([fan, copy, answered](Context, Error e) {
      return MergeAck(fan, copy, answered, std::move(e));
    });
    fan->outstanding.Add(1);
    message::Transaction out = message::NewTransactionFunc(copy, merge);
    Error sent = co_await out_queue->Send(now_ctx, std::move(out));
    // The hard stop: what was sent is abandoned, and so is the incoming transaction.
    if (sent) co_return false;
  }
  // Downstream layers may stop without answering what they hold, so the hard stop ends this
  // wait too; the incoming transaction is then left unanswered, as at any other hard stop.
  Error waited = co_await fan->outstanding.Wait(now_ctx);
  if (waited) co_return false;
  (void)co_await std::move(tran).Ack(now_ctx, MergedResult(*fan));
  co_return true;
}

}  // namespace

std::shared_ptr<Processor> Processor::New(std::vector<component::processor::V1Ptr> procs) {
  std::shared_ptr<Processor> p(new Processor());
  p->msgProcessors_ = std::move(procs);
  p->messagesOut_ = std::make_shared<component::TransactionQueue>(0);
  return p;
}

std::shared_ptr<Processor> Processor::NewWorker(std::vector<component::processor::V1Ptr> procs,
                                                component::TransactionQueuePtr out,
                                                std::function<void()> ended,
                                                std::shared_ptr<std::atomic<int64_t>> users) {
  std::shared_ptr<Processor> p(new Processor());
  p->msgProcessors_ = std::move(procs);
  p->messagesOut_ = std::move(out);
  p->ended_ = std::move(ended);
  p->users_ = std::move(users);
  return p;
}

Task<void> Processor::CloseProcessors(Context ctx,
                                      const std::vector<component::processor::V1Ptr>& procs) {
  for (const component::processor::V1Ptr& p : procs) {
    Error closed = co_await p->Close(ctx);
    if (closed) break;
  }
}

Error Processor::Consume(component::TransactionQueuePtr in) {
  {
    std::lock_guard lock(mu_);
    if (messagesIn_) return component::ErrAlreadyStarted();
    messagesIn_ = in;
  }
  vt::core::Spawn(Loop(shared_from_this(), std::move(in)));
  return Error();
}

Task<Error> Processor::WaitForClose(Context ctx) {
  co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
}

// Tags trace the results of a split back to the incoming messages; a single message needs none,
// and most transactions carry one. Starts the processors over the transaction's batch; not a
// coroutine, so that a transaction costs the loop no frame of its own besides the processors'.
component::processor::BatchStart Processor::StartRun(const Context& now_ctx,
                                                     message::Transaction& tran, Dispatched& d) {
  message::Batch in;
  if (tran.Payload.Len() == 1) {
    d.single.emplace(tran.Payload.Get(0));
    in = std::move(tran.Payload);
  } else {
    std::pair<message::SortGroup, message::Batch> t = message::NewSortGroup(tran.Payload);
    d.group.emplace(std::move(t.first));
    d.tagged = std::move(t.second);
    in = d.tagged;
  }
  // The processors are this layer's for its life, so the run borrows the list; a single one, as
  // most layers have, is called as it is, without a chain's frame around it. Where this thread
  // has the stack for them they start right here, and one that finishes without waiting costs
  // no frame at all.
  component::processor::ProcessorThreads& threads =
      component::processor::ProcessorThreads::Default();
  const bool here = threads.CallerHasStack();
  if (msgProcessors_.size() == 1 && here) {
    return msgProcessors_.front()->StartBatch(now_ctx, std::move(in));
  }
  Task<Result<component::processor::Batches>> run =
      msgProcessors_.size() == 1
          ? msgProcessors_.front()->ProcessBatch(now_ctx, std::move(in))
          : component::processor::ExecuteAllBorrowed(now_ctx, msgProcessors_, std::move(in));
  if (!here) run = threads.Run(std::move(run));
  return component::processor::BatchStart{std::nullopt, std::move(run)};
}

// What the loop does with a transaction until it would wait: the run started and, when it
// finished at once with one batch, the result handed downstream. The loop's input queue also
// runs it while the loop waits for its next transaction (Channel::Receiver::SetStep), so that a
// transaction that goes through without a wait neither resumes nor suspends the loop. What is
// left to do with a wait stays here for the loop.
struct Processor::Work final : component::TransactionQueue::InlineStep {
  using Stepped = component::TransactionQueue::Stepped;
  Work(Processor& p, const Context& now) : self(p), now_ctx(now) {}

  // True when done with the transaction; otherwise `out` is to be sent, or `tran`'s run
  // (`started`) finished.
  bool Start(message::Transaction&& t) {
    tran.emplace(std::move(t));
    started = self.StartRun(now_ctx, *tran, d);
    if (!started.done) return false;
    Result<component::processor::Batches>& res = *started.done;
    // A result the hard stop overtook, an error, a filtered or a split transaction: the loop's.
    if (!res.ok() || res->size() != 1 || now_ctx.IsDone()) return false;
    return HandOn(std::move(res->front()));
  }

  // Passes the transaction's one result downstream: true when handed over at once, else it
  // waits in `out` for the loop's send.
  bool HandOn(message::Batch result) {
    // The downstream's answer goes to the upstream unchanged: the new transaction takes over
    // the incoming one's acknowledgement, and the messages as they came in are not kept
    // meanwhile.
    message::Transaction fwd = std::move(*tran).Forward(std::move(result));
    // What is left of the incoming transaction goes only after the hand-over, as the loop's
    // own iteration would let it go: the messages as they came in are then freed after the
    // downstream let go of the results made from them.
    const bool handed = self.messagesOut_->TryHandOver(now_ctx, fwd);
    Clear();
    if (!handed) out.emplace(std::move(fwd));
    return handed;
  }

  // Done with the transaction: nothing of it is kept until the next one.
  void Clear() {
    tran.reset();
    started = component::processor::BatchStart();
    d = Dispatched();
  }

  Stepped Run(message::Transaction& item) override {
    // The loop is to look at the stop itself before it takes anything more.
    if (self.shutSig_.IsSoftStopSignalled()) return Stepped::kDeclined;
    if (!Start(std::move(item))) return Stepped::kResume;
    return self.shutSig_.IsSoftStopSignalled() ? Stepped::kResume : Stepped::kDone;
  }

  Processor& self;
  const Context& now_ctx;
  std::optional<message::Transaction> tran;
  Dispatched d;
  component::processor::BatchStart started;
  std::optional<message::Transaction> out;
};

Task<void> Processor::Loop(std::shared_ptr<Processor> self, component::TransactionQueuePtr in) {
  std::pair<Context, vt::core::CancelFunc> now_pair = self->shutSig_.HardStopCtx(Context());
  const Context now_ctx = now_pair.first;
  // The input's end is passed on only between transactions: one being processed when it is
  // announced reaches the output queue first, for a reader that takes the end for the end of new
  // messages. Receiving under a context that the announcement ends lets the loop see it while
  // it waits.
  std::pair<Context, vt::core::CancelFunc> until_end =
      shutdown::ContextUntil(now_ctx, in->InputEnded());
  bool ended_seen = false;
  // The loop is spawned on its own, so nothing cancels its receives: one that finds a transaction
  // takes no coroutine of its own, and a send hands its transaction straight to the waiting loop.
  component::TransactionQueue::Receiver rx(*in);
  Work work(*self, now_ctx);
  rx.SetStep(&work);
  while (!self->shutSig_.IsSoftStopSignalled()) {
    const Context& recv_ctx = ended_seen ? now_ctx : until_end.first;
    std::optional<vt::xsync::Received<message::Transaction>> polled = rx.Poll(recv_ctx);
    if (!polled) polled = co_await rx.WaitNext(recv_ctx);
    const bool left = !polled;  // a step took a transaction and left the rest of it here
    if (!left) {
      vt::xsync::Received<message::Transaction>& got = *polled;
      if (!got.ok()) {
        if (!ended_seen && !now_ctx.IsDone() && in->InputEnded().IsSet()) {
          ended_seen = true;
          if (self->ended_) {
            self->ended_();
          } else {
            self->messagesOut_->AnnounceEnd();
          }
          continue;
        }
        break;
      }
      if (work.Start(std::move(*got))) continue;
    }
    if (work.out) {
      Error sent = co_await self->messagesOut_->Send(now_ctx, std::move(*work.out));
      work.out.reset();
      if (sent) break;
      continue;
    }
    // A step that finished its transaction and left the loop to look at the stop.
    if (!work.tran) continue;
    // The transaction stays in the work record while it is dispatched, which moves out of it.
    // Its dispatch runs in this frame too: a frame of its own would be made for every
    // transaction.
    message::Transaction& tran = *work.tran;
    Dispatched& d = work.d;
    // No co_await inside a conditional expression: GCC 12 miscompiles it.
    Result<component::processor::Batches> res = component::processor::Batches();
    if (work.started.done) {
      res = std::move(*work.started.done);
    } else {
      res = co_await std::move(work.started.task);
    }
    // As the chain does after each processor: a result that the hard stop overtook is not passed
    // on.
    if (self->msgProcessors_.size() == 1 && res.ok() && now_ctx.IsDone()) res = now_ctx.Err();
    if (!res.ok() || res->empty()) {
      Error err = res.ok() ? Error() : res.error();
      (void)co_await std::move(tran).Ack(now_ctx, std::move(err));
      work.Clear();
      if (now_ctx.IsDone()) break;
      continue;
    }
    if (res->size() == 1) {
      if (work.HandOn(std::move(res->front()))) continue;
      Error sent = co_await self->messagesOut_->Send(now_ctx, std::move(*work.out));
      work.out.reset();
      if (sent) break;
      continue;
    }
    if (!d.group) {
      std::vector<message::Part> one;
      one.push_back(std::move(*d.single));
      d.tagged = message::Batch(std::move(one));
    }
    auto fan = std::make_shared<FanOut>(std::move(d.group), std::move(d.tagged));
    message::Transaction fanned = std::move(tran);
    work.Clear();
    if (!co_await SendFannedOut(now_ctx, self->messagesOut_, std::move(fanned), std::move(fan),
                                std::move(*res))) {
      break;
    }
  }
  until_end.second();
  // Another worker of a pool may still be running these very processors.
  if (!self->users_ || self->users_->fetch_sub(1) == 1) {
    co_await CloseProcessors(now_ctx, self->msgProcessors_);
  }
  if (!self->ended_) self->messagesOut_->Close();
  self->shutSig_.TriggerHasStopped();
  now_pair.second();
}

}  // namespace morva::pipeline
