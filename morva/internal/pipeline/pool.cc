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
  // The workers send into the pool's own queue: no hand-over of their own to forward.
  std::weak_ptr<Pool> weak = p;
  for (int i = 0; i < threads; ++i) {
    p->workers_.push_back(Processor::NewWorker(
        procs, p->messagesOut_,
        [weak] {
          if (std::shared_ptr<Pool> pool = weak.lock()) pool->WorkerEnded();
        },
        p->users_));
  }
  p->ended_workers_.store(static_cast<int64_t>(p->workers_.size()));
  p->users_->store(static_cast<int64_t>(p->workers_.size()));
  p->procs_ = std::move(procs);
  return p;
}

void Pool::WorkerEnded() {
  if (ended_workers_.fetch_sub(1) == 1) messagesOut_->AnnounceEnd();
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

Task<void> Pool::Loop(std::shared_ptr<Pool> self, component::TransactionQueuePtr in) {
  std::pair<Context, vt::core::CancelFunc> now_pair = self->shutSig_.HardStopCtx(Context());
  const Context now_ctx = now_pair.first;
  int64_t failed = 0;
  for (const component::processor::PipelinePtr& w : self->workers_) {
    Error err = w->Consume(in);
    if (err) {
      if (self->log_) self->log_->Error("Failed to start pipeline worker: %v\n", err);
      ++failed;
    }
  }
  const int64_t workers = static_cast<int64_t>(self->workers_.size());
  // A worker that never started never closes anything; with none left running the pool does.
  if (failed > 0 && self->users_->fetch_sub(failed) == failed) {
    co_await Processor::CloseProcessors(now_ctx, self->procs_);
  }
  if (failed == workers) {
    self->messagesOut_->FollowEnd(*in);
  } else if (failed > 0 && self->ended_workers_.fetch_sub(failed) == failed) {
    // The started workers have all seen the end already.
    self->messagesOut_->AnnounceEnd();
  }
  // Every worker has stopped sending before the queue closes, so no result is refused.
  for (const component::processor::PipelinePtr& w : self->workers_) {
    Error waited = co_await w->WaitForClose(now_ctx);
    if (waited) break;
  }
  self->messagesOut_->Close();
  self->shutSig_.TriggerHasStopped();
  now_pair.second();
}

}  // namespace morva::pipeline
