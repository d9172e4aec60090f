#include "morva/internal/component/buffer/stream.h"

#include <chrono>
#include <utility>

#include "morva/internal/tracing/tracing.h"

namespace morva::component::buffer {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

std::shared_ptr<Stream> Stream::New(std::string type, ReaderWriterPtr buffer, ObservabilityPtr obs,
                                    vt::core::Clock& clock) {
  std::shared_ptr<Stream> s(new Stream());
  s->obs_ = obs ? std::move(obs) : NoopObservability();
  s->typeStr_ = std::move(type);
  s->buffer_ = std::move(buffer);
  s->clock_ = &clock;
  throttle::Options o;
  o.close = s->shutSig_.SoftStopEvent();
  o.clock = &clock;
  s->errThrottle_ = std::make_unique<throttle::Type>(o);
  return s;
}

Error Stream::Consume(TransactionQueuePtr in) {
  {
    std::lock_guard lock(mu_);
    if (messagesIn_) return ErrAlreadyStarted();
    messagesIn_ = in;
  }
  // Past the input's end what the buffer holds is all there is to come.
  messagesOut_->FollowEnd(*in);
  closedWG_.Add(2);
  std::shared_ptr<Stream> self = shared_from_this();
  vt::core::Spawn(InputLoop(self, std::move(in)));
  vt::core::Spawn(OutputLoop(self));
  vt::core::Spawn(Watch(self));
  return Error();
}

Task<Error> Stream::WaitForClose(Context ctx) {
  co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
}

Task<void> Stream::Watch(std::shared_ptr<Stream> self) {
  (void)co_await self->closedWG_.Wait();
  self->shutSig_.TriggerHasStopped();
}

Task<Error> Stream::UpstreamAck(std::weak_ptr<Stream> weak, message::Transaction tran,
                                std::shared_ptr<std::atomic<bool>> done, Context ctx, Error err) {
  if (done->exchange(true)) co_return Error();
  Error acked = co_await std::move(tran).Ack(std::move(ctx), std::move(err));
  // Once the layer is gone nothing waits for the count.
  if (std::shared_ptr<Stream> self = weak.lock()) self->pendingWrites_.Done();
  co_return acked;
}

Task<void> Stream::InputLoop(std::shared_ptr<Stream> self, TransactionQueuePtr in) {
  metrics::NamespacedPtr stats = self->obs_->Metrics();
  metrics::StatCounterPtr received = stats->GetCounter("buffer_received");
  metrics::StatCounterPtr batch_received = stats->GetCounter("buffer_batch_received");
  std::pair<Context, vt::core::CancelFunc> leisure_pair = self->shutSig_.SoftStopCtx(Context());
  std::pair<Context, vt::core::CancelFunc> now_pair = self->shutSig_.HardStopCtx(Context());
  const Context leisure = leisure_pair.first;
  const Context now_ctx = now_pair.first;
  for (;;) {
    vt::xsync::Received<message::Transaction> got = co_await in->Receive(leisure);
    if (!got.ok()) break;
    message::Transaction tran = std::move(*got);
    auto done = std::make_shared<std::atomic<bool>>(false);
    // What the buffer keeps must not keep the layer: a buffer still holding writes after a
    // forced stop would otherwise hold itself through the layer for ever.
    std::weak_ptr<Stream> weak = self;
    AckFunc ack = [weak, tran, done](Context c, Error e) {
      return UpstreamAck(weak, tran, done, std::move(c), std::move(e));
    };
    self->pendingWrites_.Add(1);
    std::pair<message::Batch, std::vector<tracing::Span>> spanned;
    tracing::ProviderPtr tracer = self->obs_->Tracer();
    if (Traced(tracer)) {
      spanned = tracing::WithSiblingSpans(tracer, self->typeStr_, tran.Payload);
    } else {
      spanned.first = tran.Payload;
    }
    const int64_t n = static_cast<int64_t>(spanned.first.Len());
    Error written = co_await self->buffer_->Write(leisure, std::move(spanned.first), ack);
    if (written) {
      Task<Error> nack = ack(now_ctx, written);
      (void)co_await std::move(nack);
      continue;
    }
    received->Incr(n);
    batch_received->Incr(1);
  }
  self->buffer_->EndOfInput();
  // A buffer that never answers what it holds does not hold the layer past the hard stop.
  (void)co_await self->pendingWrites_.Wait(now_ctx);
  now_pair.second();
  leisure_pair.second();
  self->closedWG_.Done();
}

Task<void> Stream::AckTask(std::shared_ptr<Stream> self,
                           std::shared_ptr<message::ResponseQueue> results, message::Batch batch,
                           AckFunc ack, vt::core::TimePoint taken, Context now_ctx) {
  vt::xsync::Received<Error> res = co_await results->Receive(now_ctx);
  if (res.ok()) {
    self->obs_->Metrics()
        ->GetTimer("buffer_latency_ns")
        ->Timing(std::chrono::duration_cast<std::chrono::nanoseconds>(self->clock_->Now() - taken)
                     .count());
    tracing::FinishSpans(batch);
    Error acked;
    if (ack) {
      Task<Error> call = ack(now_ctx, *res);
      acked = co_await std::move(call);
    }
    if (acked && !acked.SameAs(ErrTypeClosed())) {
      self->obs_->Logger()->Error("Failed to ack buffer message: %v\n", acked);
    }
  }
  self->pendingReads_.Done();
}

Task<void> Stream::OutputLoop(std::shared_ptr<Stream> self) {
  metrics::NamespacedPtr stats = self->obs_->Metrics();
  metrics::StatCounterPtr sent = stats->GetCounter("buffer_sent");
  metrics::StatCounterPtr batch_sent = stats->GetCounter("buffer_batch_sent");
  std::pair<Context, vt::core::CancelFunc> now_pair = self->shutSig_.HardStopCtx(Context());
  const Context now_ctx = now_pair.first;
  for (;;) {
    Result<ReadResult> read = co_await self->buffer_->Read(now_ctx);
    if (!read.ok()) {
      const Error& err = read.error();
      if (err.SameAs(ErrTypeClosed()) || vt::core::Is(err, vt::core::ErrCanceled())) break;
      self->obs_->Logger()->Error("Failed to read buffer: %v\n", err);
      if (!co_await self->errThrottle_->Retry()) break;
      continue;
    }
    message::Batch batch = std::move(read->batch);
    tracing::ProviderPtr tracer = self->obs_->Tracer();
    if (Traced(tracer)) tracing::InitSpans(tracer, self->typeStr_, batch);
    self->errThrottle_->Reset();
    auto results = std::make_shared<message::ResponseQueue>(1);
    message::Transaction t = message::NewTransaction(batch, results);
    Error offered = co_await self->messagesOut_->Send(now_ctx, std::move(t));
    if (offered) break;  // the hard stop: neither handed on nor answered to the buffer
    const vt::core::TimePoint taken = self->clock_->Now();
    sent->Incr(static_cast<int64_t>(batch.Len()));
    batch_sent->Incr(1);
    self->pendingReads_.Add(1);
    vt::core::Spawn(AckTask(self, results, std::move(batch), std::move(read->ack), taken, now_ctx));
  }
  // Nothing more is read: batches held downstream are to be handed on, or the answers waited
  // for here would never come.
  self->messagesOut_->AnnounceEnd();
  (void)co_await self->pendingReads_.Wait();
  (void)co_await self->buffer_->Close(Context());
  self->messagesOut_->Close();
  self->closedWG_.Done();
  now_pair.second();
}

}  // namespace morva::component::buffer
