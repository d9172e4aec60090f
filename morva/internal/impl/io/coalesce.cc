#include "morva/internal/impl/io/coalesce.h"

#include <optional>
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

}  // namespace

std::shared_ptr<Coalescer> Coalescer::New(component::output::StreamedPtr child,
                                          size_t max_messages) {
  std::shared_ptr<Coalescer> c(new Coalescer(max_messages < 1 ? 1 : max_messages));
  c->child_ = std::move(child);
  return c;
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

Task<void> Coalescer::Loop(std::shared_ptr<Coalescer> self) {
  auto now_pair = self->sig_.HardStopCtx(Context());
  const Context now = now_pair.first;
  for (;;) {
    if (!self->room_.TryAcquire(1)) {
      Error full = co_await self->room_.Acquire(now, 1);
      if (full) break;
    }
    vt::xsync::Received<message::Transaction> got = co_await self->in_->Receive(now);
    if (!got.ok()) {  // the queue closed and drained, or the hard stop
      self->room_.Release(1);
      break;
    }
    bool start = false;
    {
      std::lock_guard lock(self->mu_);
      self->pending_.push_back(std::move(*got));
      start = !self->flushing_;
      self->flushing_ = true;
    }
    if (start) {
      self->flushing_wg_.Add(1);
      vt::core::Executor::Default().Spawn(Flush(self, now));
    }
  }
  // A flush ends only once nothing is left gathered, and nothing gathers any more.
  (void)co_await self->flushing_wg_.Wait();
  self->out_->Close();
  // The child drains what it was given before it stops; only a forced stop cuts it short.
  Error drained = co_await self->child_->WaitForClose(now);
  if (drained) {
    self->child_->TriggerCloseNow();
    (void)co_await self->child_->WaitForClose(Context());
  }
  self->sig_.TriggerHasStopped();
  now_pair.second();
}

Task<void> Coalescer::Flush(std::shared_ptr<Coalescer> self, Context now) {
  std::vector<message::Transaction> group;
  for (;;) {
    group.clear();
    {
      std::lock_guard lock(self->mu_);
      if (self->pending_.empty()) {
        self->flushing_ = false;
        break;
      }
      group.swap(self->pending_);
    }
    message::Batch batch;
    if (group.size() == 1) {
      batch = group.front().Payload;
    } else {
      size_t n = 0;
      for (const message::Transaction& t : group) n += t.Payload.Len();
      std::vector<message::Part> parts;
      parts.reserve(n);
      for (const message::Transaction& t : group) {
        for (size_t i = 0; i < t.Payload.Len(); ++i) parts.push_back(t.Payload.At(i));
      }
      batch = message::Batch(std::move(parts));
    }
    // Room for the answer, so that the child never waits for this layer to take it.
    auto res = std::make_shared<message::ResponseQueue>(1);
    Error result;
    Error sent = co_await self->out_->Send(now, message::NewTransaction(std::move(batch), res));
    if (sent) {
      result = component::ErrTypeClosed();
    } else {
      vt::xsync::Received<Error> got = co_await res->Receive(now);
      // Given up at the hard stop: failed, so that the upstream keeps the messages.
      result = got.ok() ? *got : component::ErrTypeClosed();
    }
    std::vector<Error> shares = Shares(group, result);
    for (size_t k = 0; k < group.size(); ++k) {
      (void)co_await std::move(group[k]).Ack(now, std::move(shares[k]));
    }
    self->room_.Release(static_cast<int64_t>(group.size()));
  }
  self->flushing_wg_.Done();
}

}  // namespace morva::impl::io
