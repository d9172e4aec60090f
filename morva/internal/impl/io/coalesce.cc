#include "morva/internal/impl/io/coalesce.h"

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "morva/internal/batch/error.h"
#include "morva/internal/component/component.h"
#include "pkg/core/executor.h"

namespace morva::impl::io {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

namespace {

// Each transaction's share of the result of the write that carried the group: a failure of some
// messages (a batch error) fails only the transactions those messages came from, each with an
// error that names its own messages; any other result is everyone's.
std::vector<Error> Shares(const std::vector<message::Transaction>& group, const Error& result) {
  std::vector<Error> out(group.size(), result);
  const batch::Error* be = result ? vt::core::As<batch::Error>(result) : nullptr;
  if (be == nullptr || group.size() == 1) return out;
  std::vector<Error> per;
  be->WalkPartsNaively([&](size_t, message::Part&, const Error& err) {
    per.push_back(err);
    return true;
  });
  size_t at = 0;
  for (size_t k = 0; k < group.size(); ++k) {
    const message::Batch& mine = group[k].Payload;
    std::optional<batch::Error> sub;
    for (size_t i = 0; i < mine.Len(); ++i, ++at) {
      if (at >= per.size() || !per[at]) continue;
      if (!sub) sub.emplace(mine, be->Unwrap());
      sub->Failed(static_cast<int64_t>(i), per[at]);
    }
    out[k] = !sub ? Error() : mine.Len() == 1 ? per[at - 1] : sub->ToError();
  }
  return out;
}

// One batch of the group's messages, in order. A lone transaction's batch is moved, not copied:
// its payload is not read again (its answer is the result itself, see Shares).
message::Batch Joined(std::vector<message::Transaction>& group) {
  if (group.size() == 1) return std::move(group.front().Payload);
  size_t n = 0;
  for (const message::Transaction& t : group) n += t.Payload.Len();
  std::vector<message::Part> parts;
  parts.reserve(n);
  for (const message::Transaction& t : group) {
    for (size_t i = 0; i < t.Payload.Len(); ++i) parts.push_back(t.Payload.At(i));
  }
  return message::Batch(std::move(parts));
}

Task<void> AnswerAll(std::vector<message::Transaction>& group, Context ctx, Error err) {
  for (message::Transaction& t : group) {
    message::AckStart started = std::move(t).StartAck(ctx, err);
    if (!started.now) (void)co_await std::move(started.task);
  }
}

}  // namespace

std::shared_ptr<Coalescer> Coalescer::New(component::output::StreamedPtr child,
                                          size_t max_messages) {
  std::shared_ptr<Coalescer> c(new Coalescer(max_messages < 1 ? 1 : max_messages));
  c->child_ = std::move(child);
  return c;
}

int64_t Coalescer::Weight(const message::Transaction& t) const {
  // At most half the limit, so that a batch being written and the next one gathering always fit.
  return std::clamp<int64_t>(static_cast<int64_t>(t.Payload.Len()), 1,
                             std::max<int64_t>(1, max_ / 2));
}

Error Coalescer::Consume(component::TransactionQueuePtr queue) {
  if (started_.exchange(true)) return component::ErrAlreadyStarted();
  Error err = child_->Consume(out_);
  if (err) return err;
  in_ = std::move(queue);
  out_->FollowEnd(*in_);
  vt::core::Executor::Default().Spawn(Loop(shared_from_this()));
  return Error();
}

Task<Error> Coalescer::WaitForClose(Context ctx) {
  co_return co_await sig_.WaitForHasStopped(std::move(ctx));
}

// What the loop does with a transaction that arrives while a write is busy and room for it was
// taken ahead: it joins the group gathering for the next write. The input queue runs it while
// the loop waits for its next transaction (Channel::Receiver::SetStep), so that such a
// transaction neither resumes nor suspends the loop; anything else is declined to the loop.
struct Coalescer::Gather final : component::TransactionQueue::InlineStep {
  using Stepped = component::TransactionQueue::Stepped;
  Gather(Coalescer& c, const Context& now) : self(c), now_ctx(now) {}

  Stepped Run(message::Transaction& item) override {
    if (credit == 0 || now_ctx.IsDone() || self.Weight(item) > 1) return Stepped::kDeclined;
    std::lock_guard lock(self.mu_);
    if (!self.busy_) return Stepped::kDeclined;
    --credit;
    self.pending_.Add(std::move(item), 1);
    return Stepped::kDone;
  }

  Coalescer& self;
  const Context& now_ctx;
  // Room this loop has taken ahead for the transactions it receives next, a unit each: nothing
  // else takes room, so taking it a run at a time holds nobody back, and a transaction received
  // costs no call on the semaphore. What is left of it goes back at the end.
  int64_t credit = 0;
};

Task<void> Coalescer::Loop(std::shared_ptr<Coalescer> self) {
  auto now_pair = self->sig_.HardStopCtx(Context());
  const Context now = now_pair.first;
  const int64_t run = std::clamp<int64_t>(self->max_ / 16, 1, 64);
  // The loop is spawned on its own, so nothing cancels its receives (see Receiver).
  component::TransactionQueue::Receiver rx(*self->in_);
  Gather gather(*self, now);
  rx.SetStep(&gather);
  int64_t& credit = gather.credit;
  // Takes room ahead for the next transactions, a run of them when there is room for it, else
  // one, waiting for it: false at the hard stop.
  auto take_room = [&self, &credit, &now, run]() -> Task<bool> {
    if (self->room_.TryAcquire(run)) {
      credit += run;
    } else if (self->room_.TryAcquire(1)) {
      credit += 1;
    } else {
      Error full = co_await self->room_.Acquire(now, 1);
      if (full) co_return false;
      credit += 1;
    }
    co_return true;
  };
  for (;;) {
    if (credit == 0 && !co_await take_room()) break;
    // The step leaves no work to the loop, so a wait always ends with something.
    std::optional<vt::xsync::Received<message::Transaction>> polled = rx.Poll(now);
    if (!polled) polled = co_await rx.WaitNext(now);
    vt::xsync::Received<message::Transaction>& got = *polled;
    if (!got.ok()) break;  // the queue closed and drained, or the hard stop
    // The gathering step may have used up the room taken ahead while the loop waited: this one
    // takes its own, waiting for it as the loop would have before it received.
    if (credit == 0 && !co_await take_room()) {
      (void)co_await std::move(*got).Ack(Context(), component::ErrTypeClosed());
      break;
    }
    --credit;
    // A transaction of many messages takes room for each of them (one unit is held already).
    const int64_t weight = self->Weight(*got);
    if (weight > 1) {
      const int64_t more = weight - 1 - std::min(credit, weight - 1);
      credit -= weight - 1 - more;
      if (more > 0 && !self->room_.TryAcquire(more)) {
        Error full = co_await self->room_.Acquire(now, more);
        if (full) {
          self->room_.Release(weight - more);
          (void)co_await std::move(*got).Ack(Context(), component::ErrTypeClosed());
          break;
        }
      }
    }
    {
      std::lock_guard lock(self->mu_);
      if (self->busy_) {
        self->pending_.Add(std::move(*got), weight);
        continue;
      }
      self->busy_ = true;
    }
    Group group;
    group.Add(std::move(*got), weight);
    co_await Dispatch(self, std::move(group));
  }
  if (credit > 0) self->room_.Release(credit);
  // Everything taken is answered before the child is told that no more comes.
  if (!co_await self->room_.Acquire(now, self->max_)) self->room_.Release(self->max_);
  self->out_->Close();
  // The child drains what it was given before it stops; only a forced stop cuts it short.
  Error drained = co_await self->child_->WaitForClose(now);
  if (drained) {
    self->child_->TriggerCloseNow();
    (void)co_await self->child_->WaitForClose(Context());
  }
  // A group the stopped child never took fails, and so does what gathered behind it.
  while (std::optional<message::Transaction> left = self->out_->TryReceive()) {
    (void)co_await std::move(*left).Ack(Context(), component::ErrTypeClosed());
  }
  self->sig_.TriggerHasStopped();
  now_pair.second();
}

Task<void> Coalescer::Dispatch(std::shared_ptr<Coalescer> self, Group group) {
  for (;;) {
    auto held = std::make_shared<Group>(std::move(group));
    message::AckFunc answer = [self, held](Context ctx, Error result) {
      return Answer(self, held, std::move(ctx), std::move(result));
    };
    Error refused =
        self->out_->TrySend(message::NewTransactionFunc(Joined(held->txs), std::move(answer)));
    if (!refused) co_return;
    co_await AnswerAll(held->txs, Context(), component::ErrTypeClosed());
    self->room_.Release(held->weight);
    group = Group();
    {
      std::lock_guard lock(self->mu_);
      if (self->pending_.txs.empty()) {
        self->busy_ = false;
        co_return;
      }
      std::swap(group, self->pending_);
    }
  }
}

Task<Error> Coalescer::Answer(std::shared_ptr<Coalescer> self, std::shared_ptr<Group> group,
                              Context ctx, Error result) {
  std::vector<Error> shares = Shares(group->txs, result);
  for (size_t k = 0; k < group->txs.size(); ++k) {
    // Without a task for an answer that needs no wait.
    message::AckStart started = std::move(group->txs[k]).StartAck(ctx, std::move(shares[k]));
    if (!started.now) (void)co_await std::move(started.task);
  }
  self->room_.Release(group->weight);
  // The answered group's storage goes to the gathering, which hands back what it holds.
  Group next;
  next.txs = std::move(group->txs);
  next.txs.clear();
  {
    std::lock_guard lock(self->mu_);
    std::swap(next, self->pending_);
    if (next.txs.empty()) {
      self->busy_ = false;
      co_return Error();
    }
  }
  co_await Dispatch(self, std::move(next));
  co_return Error();
}

vt::core::Result<size_t> AppendFramed(const message::Batch& batch, size_t from,
                                      const codec::SuffixFn& suffix, std::string& out) {
  size_t i = from;
  try {
    for (; i < batch.Len() && out.size() < kGatheredWriteBytes; ++i) {
      // A structured value without a serialised form is an error, not a message of no bytes.
      vt::core::Result<value::Bytes> checked = batch.At(i).AsBytesChecked();
      if (!checked.ok()) return checked.error();
      value::Bytes raw = std::move(*checked);
      out.append(raw.view());
      std::pair<std::string_view, bool> due = suffix(raw.view());
      if (due.second) out.append(due.first);
    }
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  }
  return i;
}

}  // namespace morva::impl::io
