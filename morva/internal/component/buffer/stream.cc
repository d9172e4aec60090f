#include "morva/internal/component/buffer/stream.h"

#include <chrono>
#include <optional>
#include <tuple>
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
  s->latency_ = s->obs_->Metrics()->GetTimer("buffer_latency_ns");
  std::tie(s->nowCtx_, s->releaseNowCtx_) = s->shutSig_.HardStopCtx(Context());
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

// An upstream transaction written into the buffer: acknowledged once, whoever calls first.
struct Stream::Written {
  explicit Written(message::Transaction t) : tran(std::move(t)) {}
  message::Transaction tran;
  std::atomic<bool> done{false};
};

std::shared_ptr<vt::xsync::WaitGroup> Stream::NewPendingWrites() {
  struct alignas(64) isolated {
    vt::xsync::WaitGroup wg;
  };
  auto held = std::make_shared<isolated>();
  return std::shared_ptr<vt::xsync::WaitGroup>(held, &held->wg);
}

Task<Error> Stream::UpstreamAck(std::shared_ptr<vt::xsync::WaitGroup> pending,
                                std::shared_ptr<Written> w, Context ctx, Error err) {
  if (w->done.exchange(true, std::memory_order_acq_rel)) co_return Error();
  Error acked = co_await std::move(w->tran).Ack(std::move(ctx), std::move(err));
  // Once the layer is gone nothing waits for the count, which this call keeps.
  pending->Done();
  co_return acked;
}

// What the input loop does with a transaction that a buffer storing on write takes at once: it
// is stored and answered. The input queue runs it while the loop waits for its next transaction
// (Channel::Receiver::SetStep), so that such a transaction neither resumes nor suspends the loop;
// an answer that has to wait is left to the loop, and anything else is declined to it.
struct Stream::Store final : TransactionQueue::InlineStep {
  using Stepped = TransactionQueue::Stepped;
  Store(ReaderWriter& b, const Context& soft, metrics::StatCounterPtr r, metrics::StatCounterPtr br)
      : buffer(b), leisure(soft), received(std::move(r)), batch_received(std::move(br)) {}

  Stepped Run(message::Transaction& item) override {
    if (leisure.IsDone()) return Stepped::kDeclined;
    const int64_t n = static_cast<int64_t>(item.Payload.Len());
    if (!buffer.WriteNow(item.Payload)) return Stepped::kDeclined;
    return Answer(std::move(item), n) ? Stepped::kDone : Stepped::kResume;
  }

  // Answers a stored transaction of n messages: true when done, false with the answer's task
  // left for the loop to await (AwaitAnswer).
  bool Answer(message::Transaction&& t, int64_t n) {
    message::AckStart started = std::move(t).StartAck(Context::Background(), Error());
    if (!started.now) {
      answer.emplace(std::move(started.task));
      answer_n = n;
      return false;
    }
    if (!*started.now) Count(n);
    return true;
  }
  // The answer Answer left, counted once it succeeded.
  Task<void> AwaitAnswer() {
    Error failed = co_await std::move(*answer);
    answer.reset();
    if (!failed) Count(answer_n);
  }
  void Count(int64_t n) {
    received->Incr(n);
    batch_received->Incr(1);
  }

  ReaderWriter& buffer;
  const Context& leisure;
  metrics::StatCounterPtr received, batch_received;
  std::optional<Task<Error>> answer;  // a stored transaction's answer that waits
  int64_t answer_n = 0;
};

Task<void> Stream::InputLoop(std::shared_ptr<Stream> self, TransactionQueuePtr in) {
  metrics::NamespacedPtr stats = self->obs_->Metrics();
  const tracing::ProviderPtr tracer = self->obs_->Tracer();
  const bool traced = Traced(tracer);
  std::pair<Context, vt::core::CancelFunc> leisure_pair = self->shutSig_.SoftStopCtx(Context());
  std::pair<Context, vt::core::CancelFunc> now_pair = self->shutSig_.HardStopCtx(Context());
  const Context leisure = leisure_pair.first;
  const Context now_ctx = now_pair.first;
  // What the buffer keeps must not keep the layer: a buffer still holding writes after a
  // forced stop would otherwise hold itself through the layer for ever. It keeps the count of
  // pending writes alone.
  const std::shared_ptr<vt::xsync::WaitGroup> pending = self->pendingWrites_;
  // Read once: the layer's fields share lines with those the reading side writes.
  ReaderWriter* const buffer = self->buffer_.get();
  const bool stores_on_write = buffer->StoresOnWrite();
  Store store(*buffer, leisure, stats->GetCounter("buffer_received"),
              stats->GetCounter("buffer_batch_received"));
  // The loop is spawned on its own, so nothing cancels its receives (see Receiver). Traced
  // batches get their spans in the loop.
  TransactionQueue::Receiver rx(*in);
  if (stores_on_write && !traced) rx.SetStep(&store);
  for (;;) {
    std::optional<vt::xsync::Received<message::Transaction>> polled = rx.Poll(leisure);
    if (!polled) polled = co_await rx.WaitNext(leisure);
    if (!polled) {
      // A step stored a transaction and left its answer here.
      co_await store.AwaitAnswer();
      continue;
    }
    vt::xsync::Received<message::Transaction>& got = *polled;
    if (!got.ok()) break;
    if (traced) {
      got->Payload = tracing::WithSiblingSpans(tracer, self->typeStr_, got->Payload).first;
    }
    const int64_t n = static_cast<int64_t>(got->Payload.Len());
    if (stores_on_write && buffer->WriteNow(got->Payload)) {
      if (!store.Answer(std::move(*got), n)) co_await store.AwaitAnswer();
      continue;
    }
    message::Batch payload = std::move(got->Payload);
    // A buffer that has stored the batch once Write returns keeps nothing of the transaction,
    // which is answered here, once; any other is given a function that answers it once, whoever
    // calls first.
    std::optional<message::Transaction> answered_here;
    std::shared_ptr<Written> w;
    AckFunc ack;
    if (stores_on_write) {
      answered_here.emplace(std::move(*got));
    } else {
      w = std::make_shared<Written>(std::move(*got));
      ack = message::ForwardingAck([pending, w](Context c, Error e) {
        return UpstreamAck(pending, w, std::move(c), std::move(e));
      });
      pending->Add(1);
    }
    Error written = co_await buffer->Write(leisure, std::move(payload), std::move(ack));
    if (written) {
      if (answered_here) {
        (void)co_await std::move(*answered_here).Ack(now_ctx, std::move(written));
      } else {
        // A buffer that answered already is not answered for again.
        Task<Error> nack = UpstreamAck(pending, std::move(w), now_ctx, written);
        (void)co_await std::move(nack);
      }
      continue;
    }
    if (answered_here) {
      if (!store.Answer(std::move(*answered_here), n)) co_await store.AwaitAnswer();
      continue;
    }
    store.Count(n);
  }
  buffer->EndOfInput();
  // A buffer that never answers what it holds does not hold the layer past the hard stop.
  (void)co_await pending->Wait(now_ctx);
  now_pair.second();
  leisure_pair.second();
  self->closedWG_.Done();
}

// A batch handed downstream: what its answer passes back to the buffer.
struct Stream::Taken {
  message::Batch batch;
  AckFunc ack;
  int64_t at = 0;  // the clock's span mark when handed downstream
  std::atomic<bool> answered{false};
};

message::AckStart Stream::DownstreamAck(const std::weak_ptr<Stream>& weak,
                                        const std::shared_ptr<Taken>& taken, Error err) {
  // The first answer counts; a later one, or one after the layer is gone, does nothing.
  if (taken->answered.exchange(true, std::memory_order_acq_rel)) return {Error(), {}};
  std::shared_ptr<Stream> self = weak.lock();
  if (!self) return {Error(), {}};
  // Counted before the look at readsDropped_, which the output loop sets before it waits for the
  // count: either this answer sees it set, or the loop waits for this answer.
  self->answering_.Add(1);
  // Past the hard stop the answer is dropped: the buffer keeps the batch as taken.
  if (self->readsDropped_.load() || self->nowCtx_.IsDone()) {
    self->answering_.Done();
    return {Error(), {}};
  }
  self->latency_->Timing(self->clock_->SpanNanos(taken->at));
  tracing::FinishSpans(taken->batch);
  taken->batch = message::Batch();
  if (!taken->ack) {
    self->AnsweredDownstream(Error());
    return {Error(), {}};
  }
  // Started where it is kept: the task it may give can use the function until it completes.
  message::AckStart started = taken->ack.Start(self->nowCtx_, std::move(err));
  if (!started.now) {
    return {std::nullopt, FinishDownstreamAck(std::move(self), taken, std::move(started.task))};
  }
  taken->ack = nullptr;
  self->AnsweredDownstream(*started.now);
  return {Error(), {}};
}

Task<Error> Stream::FinishDownstreamAck(std::shared_ptr<Stream> self, std::shared_ptr<Taken> taken,
                                        Task<Error> acked) {
  Error err = co_await std::move(acked);
  taken->ack = nullptr;
  self->AnsweredDownstream(err);
  co_return Error();
}

void Stream::AnsweredDownstream(const Error& acked) {
  if (acked && !acked.SameAs(ErrTypeClosed())) {
    obs_->Logger()->Error("Failed to ack buffer message: %v\n", acked);
  }
  answering_.Done();
  pendingReads_.Done();
}

// What a batch handed downstream is answered through: held in the transaction's own storage.
struct Stream::DownstreamAnswer {
  std::weak_ptr<Stream> weak;
  std::shared_ptr<Taken> taken;
  message::AckStart Start(const Context&, Error err) const {
    return DownstreamAck(weak, taken, std::move(err));
  }
};

Task<void> Stream::OutputLoop(std::shared_ptr<Stream> self) {
  metrics::NamespacedPtr stats = self->obs_->Metrics();
  metrics::StatCounterPtr sent = stats->GetCounter("buffer_sent");
  metrics::StatCounterPtr batch_sent = stats->GetCounter("buffer_batch_sent");
  const Context now_ctx = self->nowCtx_;
  const tracing::ProviderPtr tracer = self->obs_->Tracer();
  const bool traced = Traced(tracer);
  const std::weak_ptr<Stream> weak = self;
  // Whether a read failed since the last good one: only then is the error pacing reset, which
  // would otherwise cost two fenced stores for every batch.
  bool failed = false;
  for (;;) {
    // A batch at hand costs no coroutine of the buffer's.
    std::optional<Result<ReadResult>> read_now = self->buffer_->ReadNow();
    Result<ReadResult> read = ErrTypeClosed();
    if (read_now) {
      read = std::move(*read_now);
    } else {
      read = co_await self->buffer_->Read(now_ctx);
    }
    if (!read.ok()) {
      const Error& err = read.error();
      if (err.SameAs(ErrTypeClosed()) || vt::core::Is(err, vt::core::ErrCanceled())) break;
      self->obs_->Logger()->Error("Failed to read buffer: %v\n", err);
      failed = true;
      if (!co_await self->errThrottle_->Retry()) break;
      continue;
    }
    message::Batch batch = std::move(read->batch);
    if (traced) tracing::InitSpans(tracer, self->typeStr_, batch);
    if (failed) {
      self->errThrottle_->Reset();
      failed = false;
    }
    const int64_t n = static_cast<int64_t>(batch.Len());
    auto taken = std::make_shared<Taken>();
    taken->ack = std::move(read->ack);
    if (traced) taken->batch = batch;  // its spans end with the answer
    // Counted before the hand-over: the answer may come before the send returns.
    self->pendingReads_.Add(1);
    // The answer's task holds what it needs itself, so the transaction lets the function go
    // with the call instead of keeping it in a frame of its own.
    message::Transaction t = message::NewTransactionFunc(
        std::move(batch), message::ForwardingAck(DownstreamAnswer{weak, taken}));
    taken->at = self->clock_->SpanMark();
    // Handed straight to a waiting reader when there is one, without a send's frame.
    Error offered;
    if (!self->messagesOut_->TryHandOver(now_ctx, t)) {
      offered = co_await self->messagesOut_->Send(now_ctx, std::move(t));
    }
    if (offered) {
      // The hard stop: neither handed on nor answered to the buffer.
      taken->answered.store(true, std::memory_order_release);
      self->pendingReads_.Done();
      break;
    }
    sent->Incr(n);
    batch_sent->Incr(1);
  }
  // Nothing more is read: batches held downstream are to be handed on, or the answers waited
  // for here would never come. Past the hard stop they are no longer waited for; an answer
  // already on its way to the buffer is, so that the buffer closes after it.
  self->messagesOut_->AnnounceEnd();
  (void)co_await self->pendingReads_.Wait(now_ctx);
  self->readsDropped_.store(true);
  (void)co_await self->answering_.Wait();
  (void)co_await self->buffer_->Close(Context());
  self->messagesOut_->Close();
  self->releaseNowCtx_();
  self->closedWG_.Done();
}

}  // namespace morva::component::buffer
