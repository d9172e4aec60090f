#include "morva/internal/pipeline/pool.h"

#include <utility>

#include "morva/internal/pipeline/processor.h"
#include "pkg/runtime/cpu.h"

namespace morva::pipeline {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

std::shared_ptr<Pool> Pool::New(int threads, log::ModularPtr log,
                                std::vector<component::processor::V1Ptr> procs) {
  if (threads <= 0) threads = vt::runtime::NumVCPU();
  std::shared_ptr<Pool> p(new Pool());
  p->log_ = std::move(log);
  for (int i = 0; i < threads; ++i) p->workers_.push_back(NewProcessor(procs));
  return p;
}

Error Pool::Consume(component::TransactionQueuePtr in) {
  {
    std::lock_guard lock(mu_);
    if (messagesIn_) return component::ErrAlreadyStarted();
    messagesIn_ = in;
  }
  vt::core::Spawn(Loop(shared_from_this(), std::move(in)));
  return Error();
}

void Pool::TriggerCloseNow() {
  for (const auto& w : workers_) w->TriggerCloseNow();
  shutSig_.TriggerHardStop();
}

Task<Error> Pool::WaitForClose(Context ctx) {
  co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
}

Task<void> Pool::Forward(std::shared_ptr<Pool> self, component::processor::PipelinePtr worker,
                         Context now_ctx) {
  component::TransactionQueuePtr from = worker->TransactionChan();
  // A worker announces the input's end once it holds nothing; what it sent before is handed on
  // here first, and the pool announces the end when every worker has.
  std::pair<Context, vt::core::CancelFunc> until_end =
      shutdown::ContextUntil(now_ctx, from->InputEnded());
  bool ended_seen = false;
  for (;;) {
    vt::xsync::Received<message::Transaction> got =
        co_await from->Receive(ended_seen ? now_ctx : until_end.first);
    if (!got.ok()) {
      if (!ended_seen && !now_ctx.IsDone() && from->InputEnded().IsSet()) {
        ended_seen = true;
        if (self->ended_workers_.fetch_sub(1) == 1) self->messagesOut_->AnnounceEnd();
        continue;
      }
      break;
    }
    Error sent = co_await self->messagesOut_->Send(now_ctx, std::move(*got));
    if (sent) break;
  }
  until_end.second();
  self->running_.Done();
}

Task<void> Pool::Loop(std::shared_ptr<Pool> self, component::TransactionQueuePtr in) {
  std::pair<Context, vt::core::CancelFunc> now_pair = self->shutSig_.HardStopCtx(Context());
  const Context now_ctx = now_pair.first;
  std::vector<component::processor::PipelinePtr> started;
  for (const component::processor::PipelinePtr& w : self->workers_) {
    Error err = w->Consume(in);
    if (err) {
      if (self->log_) self->log_->Error("Failed to start pipeline worker: %v\n", err);
      continue;
    }
    started.push_back(w);
  }
  // Counted before any forwarder runs, so that the first worker to see the end cannot take
  // itself for the last.
  self->ended_workers_.store(static_cast<int64_t>(started.size()));
  if (started.empty()) self->messagesOut_->FollowEnd(*in);
  for (const component::processor::PipelinePtr& w : started) {
    self->running_.Add(1);
    vt::core::Spawn(Forward(self, w, now_ctx));
  }
  (void)co_await self->running_.Wait(now_ctx);
  for (const component::processor::PipelinePtr& w : self->workers_) {
    Error waited = co_await w->WaitForClose(now_ctx);
    if (waited) break;
  }
  self->messagesOut_->Close();
  self->shutSig_.TriggerHasStopped();
  now_pair.second();
}

}  // namespace morva::pipeline
