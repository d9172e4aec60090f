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
  messagesOut_->FollowEnd(*in);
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
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await from->Receive(now_ctx);
    if (!got.ok()) break;
    Error sent = co_await self->messagesOut_->Send(now_ctx, std::move(*got));
    if (sent) break;
  }
  self->running_.Done();
}

Task<void> Pool::Loop(std::shared_ptr<Pool> self, component::TransactionQueuePtr in) {
  std::pair<Context, vt::core::CancelFunc> now_pair = self->shutSig_.HardStopCtx(Context());
  const Context now_ctx = now_pair.first;
  for (const component::processor::PipelinePtr& w : self->workers_) {
    Error err = w->Consume(in);
    if (err) {
      if (self->log_) self->log_->Error("Failed to start pipeline worker: %v\n", err);
      continue;
    }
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
