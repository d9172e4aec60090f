/*
 * Runs processors written per message or per batch behind the one V1 interface, adding counters,
 * latency, spans and failure flags around the inner call. The per-message wrapper does this in its
 * own loop; the batch wrapper goes through BatchObserver, whose Begin or BeginBorrowed must come
 * before the inner call and End after it. Between the two, a BatchProcContext carries the context,
 * the spans and a copy of the batch, with plain pointers to the observer's error counter and
 * logger. An error from the inner call becomes flagged messages, so the batch is still passed on.
 */
#include "morva/internal/component/processor/auto_observed.h"

#include <chrono>
#include <utility>

namespace morva::component::processor {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// A span mark of the process clock, or nothing when the latency is not kept.
int64_t StartTime(const ProcessorStats& s) {
  return s.timed ? vt::core::SystemClock().SpanMark() : 0;
}

// Tests the same flag as StartTime, so the 0 given for an untimed call is never taken for a mark.
void RecordLatency(const ProcessorStats& s, int64_t start) {
  if (!s.timed) return;
  s.latency->Timing(vt::core::SystemClock().SpanNanos(start));
}

// Feeds the messages through one at a time, in order, and joins the results into at most one
// batch. If three messages yield two results, a failure and nothing, three go out: the two results
// and the failed message, flagged, in its place.
class V2ToV1Processor final : public V1 {
 public:
  V2ToV1Processor(std::string type, std::shared_ptr<AutoObserved> p, ObservabilityPtr mgr)
      : typeStr_(std::move(type)),
        p_(std::move(p)),
        mgr_(std::move(mgr)),
        log_(mgr_->Logger()),
        tracer_(mgr_->Tracer()),
        stats_(*mgr_) {}

  Task<Error> Close(Context ctx) override { co_return co_await p_->Close(std::move(ctx)); }

  Task<Result<std::vector<message::Batch>>> ProcessBatch(Context ctx,
                                                         message::Batch batch) override {
    stats_.received->Incr(static_cast<int64_t>(batch.Len()));
    stats_.batch_received->Incr(1);
    const int64_t start = StartTime(stats_);
    std::vector<message::Part> out;
    out.reserve(batch.Len());
    for (size_t i = 0; i < batch.Len(); ++i) {
      message::Part part = batch.Get(static_cast<int64_t>(i));
      std::pair<message::Part, tracing::Span> spanned =
          tracing::WithChildSpan(tracer_, typeStr_, part);
      Result<std::vector<message::Part>> res = co_await p_->Process(ctx, part);
      std::vector<message::Part> results;
      if (res.ok()) {
        results = std::move(*res);
      } else {
        stats_.error->Incr(1);
        log_->Debug("Processor failed: %v", res.error());
        MarkErr(&part, spanned.second, res.error());
        results.push_back(part);
      }
      spanned.second.Finish();
      for (message::Part& r : results) out.push_back(std::move(r));
    }
    RecordLatency(stats_, start);
    std::vector<message::Batch> batches;
    // When every message was dropped no batch goes out and the sent counters stay put, though the
    // latency is already recorded.
    if (out.empty()) co_return batches;
    stats_.sent->Incr(static_cast<int64_t>(out.size()));
    stats_.batch_sent->Incr(1);
    batches.emplace_back(std::move(out));
    co_return batches;
  }

 private:
  std::string typeStr_;
  std::shared_ptr<AutoObserved> p_;
  // Must stay declared before log_, tracer_ and stats_, which are initialised from it.
  ObservabilityPtr mgr_;
  log::ModularPtr log_;                // taken once: a handle may build a new logger at every call
  const tracing::ProviderPtr tracer_;  // a handle's tracer is fixed for its life
  ProcessorStats stats_;
};

class V2BatchedToV1Processor final : public V1 {
 public:
  V2BatchedToV1Processor(std::string type, std::shared_ptr<AutoObservedBatched> p,
                         ObservabilityPtr mgr)
      : p_(std::move(p)), obs_(std::move(type), std::move(mgr)) {}

  Task<Error> Close(Context ctx) override { co_return co_await p_->Close(std::move(ctx)); }

  Task<Result<std::vector<message::Batch>>> ProcessBatch(Context ctx,
                                                         message::Batch batch) override {
    ObservedBatchCall call = obs_.Begin(std::move(ctx), batch);
    return Finish(std::move(call), std::move(batch));
  }

  BatchStart StartBatch(const Context& ctx, message::Batch batch) override {
    // A call that ends here borrows the caller's context; one that goes on as a task keeps a
    // copy.
    ObservedBatchCall call = obs_.BeginBorrowed(ctx, batch);
    // The batch is passed without a move, as it is still needed for Finish when no immediate
    // result comes back.
    std::optional<Result<std::vector<message::Batch>>> now = p_->ProcessBatchNow(call.ctx, batch);
    if (now) return BatchStart{obs_.End(call, std::move(*now)), {}};
    call.ctx.Own();
    return BatchStart{std::nullopt, Finish(std::move(call), std::move(batch))};
  }

 private:
  // The processor's call, begun; the processor takes the batch itself.
  Task<Result<std::vector<message::Batch>>> Finish(ObservedBatchCall call, message::Batch batch) {
    Result<std::vector<message::Batch>> res = co_await p_->ProcessBatch(call.ctx, std::move(batch));
    co_return obs_.End(call, std::move(res));
  }

  std::shared_ptr<AutoObservedBatched> p_;
  BatchObserver obs_;
};

}  // namespace

ProcessorStats::ProcessorStats(const Observability& mgr) {
  metrics::NamespacedPtr m = mgr.Metrics();
  received = m->GetCounter("processor_received");
  batch_received = m->GetCounter("processor_batch_received");
  sent = m->GetCounter("processor_sent");
  batch_sent = m->GetCounter("processor_batch_sent");
  error = m->GetCounter("processor_error");
  latency = m->GetTimer("processor_latency_ns");
  timed = !latency->Discards();
}

BatchObserver::BatchObserver(std::string type, ObservabilityPtr mgr)
    : typeStr_(std::move(type)),
      mgr_(mgr ? std::move(mgr) : NoopObservability()),
      log_(mgr_->Logger()),
      tracer_(mgr_->Tracer()),
      traced_(Traced(tracer_)),
      stats_(*mgr_) {}

ObservedBatchCall BatchObserver::BeginBorrowed(const Context& ctx,
                                               const message::Batch& batch) const {
  const int64_t n = static_cast<int64_t>(batch.Len());
  stats_.received->Incr(n);
  stats_.batch_received->Incr(1);
  const int64_t start = StartTime(stats_);
  std::vector<tracing::Span> spans;
  // Without tracing the spans stay empty, so later code cannot count on one per message.
  if (traced_) spans = tracing::WithChildSpans(tracer_, typeStr_, batch).second;
  return ObservedBatchCall{
      BatchProcContext(ctx, std::move(spans), batch, stats_.error.get(), log_.get()), start, n};
}

ObservedBatchCall BatchObserver::Begin(Context ctx, const message::Batch& batch) const {
  ObservedBatchCall call = BeginBorrowed(ctx, batch);
  // BeginBorrowed left the call pointing at this function's parameter, so the call must take the
  // context over before it is returned.
  call.ctx.Own(std::move(ctx));
  return call;
}

std::vector<message::Batch> BatchObserver::End(ObservedBatchCall& call,
                                               Result<std::vector<message::Batch>>&& res) const {
  std::vector<message::Batch> out;
  const std::vector<tracing::Span>& spans = call.ctx.spans_;
  if (res.ok()) {
    out = std::move(*res);
  } else {
    // A failed call fails the whole batch: with three messages in, error rises by 3, and below
    // sent rises by 3 and batch_sent by 1.
    stats_.error->Incr(call.received);
    log_->Debug("Processor failed: %v", res.error());
    // The processor was handed the batch itself, so the copy kept in the context is what gets
    // flagged and sent on.
    message::Batch& in = call.ctx.Parts();
    for (size_t i = 0; i < in.Len(); ++i) {
      message::Part part = in.Get(static_cast<int64_t>(i));
      MarkErr(&part, i < spans.size() ? spans[i] : tracing::Span(), res.error());
    }
    out.push_back(in);
  }
  // Finished only after the marking above, so that the error tags are set on spans still open.
  for (const tracing::Span& s : spans) s.Finish();
  RecordLatency(stats_, call.start);
  if (out.empty()) return out;
  // Batches of 2 and 3 messages add 5 to sent and 2 to batch_sent.
  for (const message::Batch& b : out) stats_.sent->Incr(static_cast<int64_t>(b.Len()));
  stats_.batch_sent->Incr(static_cast<int64_t>(out.size()));
  return out;
}

void MarkErr(message::Part* part, tracing::Span span, const Error& err) {
  if (!err) return;
  if (part != nullptr) {
    part->ErrorSet(err);
    if (!span) span = tracing::GetActiveSpan(*part);
  }
  if (!span) return;
  span.SetTag("error", "true");
  span.LogKV("event", {"error", "type", err.message()});
}

BatchProcContext::BatchProcContext(const vt::core::Context& ctx, std::vector<tracing::Span> spans,
                                   const message::Batch& parts, metrics::StatCounter* m_error,
                                   const log::Modular* logger)
    : ctx_(&ctx), spans_(std::move(spans)), m_error_(m_error), logger_(logger) {
  // While single_ is set parts_ stays empty, so code that wants the messages has to look at
  // single_ first. An empty batch goes to parts_.
  if (parts.Len() == 1) {
    single_.emplace(parts.At(0));
  } else {
    parts_ = parts;
  }
}

// Written out because ctx_ may point into owned_: a moved context must point at its own copy, not
// at the one in o. This relies on owned_ being declared before ctx_.
BatchProcContext::BatchProcContext(BatchProcContext&& o) noexcept
    : owned_(std::move(o.owned_)),
      ctx_(owned_ ? &*owned_ : o.ctx_),
      spans_(std::move(o.spans_)),
      parts_(std::move(o.parts_)),
      single_(std::move(o.single_)),
      m_error_(o.m_error_),
      logger_(o.logger_) {}

void BatchProcContext::Own() {
  if (!owned_) Own(*ctx_);
}

// By value, so the argument is already a separate object when emplace destroys a context held
// before.
void BatchProcContext::Own(vt::core::Context ctx) {
  owned_.emplace(std::move(ctx));
  ctx_ = &*owned_;
}

message::Batch& BatchProcContext::Parts() {
  if (single_) {
    std::vector<message::Part> one;
    one.push_back(std::move(*single_));
    // Moving from the message leaves the optional engaged; without the reset a second call would
    // replace parts_ with a batch of the moved-from message.
    single_.reset();
    parts_ = message::Batch(std::move(one));
  }
  return parts_;
}

tracing::Span BatchProcContext::Span(int64_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= spans_.size()) return tracing::Span();
  return spans_[static_cast<size_t>(index)];
}

// For a processor that reports single failures yet returns a result, since End counts no errors
// for a successful call. With no part and an index outside the batch, the failure is counted and
// logged but nothing is marked.
void BatchProcContext::OnError(const Error& err, int64_t index, message::Part* part) {
  if (m_error_) m_error_->Incr(1);
  if (logger_) logger_->Debug("Processor failed: %v", err);
  tracing::Span span = Span(index);
  // Declared out here because part may point to it until MarkErr has run.
  message::Part at;
  if (part == nullptr && index == 0 && single_) {
    // Marks the kept message directly, without building a batch for it.
    part = &*single_;
  } else if (part == nullptr && index >= 0 && static_cast<size_t>(index) < parts_.Len()) {
    at = parts_.Get(index);
    part = &at;
  }
  MarkErr(part, span, err);
}

std::shared_ptr<V1> NewAutoObservedProcessor(std::string type, std::shared_ptr<AutoObserved> p,
                                             ObservabilityPtr mgr) {
  // Replaced here because the wrapper's constructor dereferences the manager at once; for the
  // batched form, BatchObserver does the replacing.
  if (!mgr) mgr = NoopObservability();
  return std::make_shared<V2ToV1Processor>(std::move(type), std::move(p), std::move(mgr));
}

std::shared_ptr<V1> NewAutoObservedBatchedProcessor(std::string type,
                                                    std::shared_ptr<AutoObservedBatched> p,
                                                    ObservabilityPtr mgr) {
  return std::make_shared<V2BatchedToV1Processor>(std::move(type), std::move(p), std::move(mgr));
}

V1Ptr Unwrap(V1Ptr p) {
  for (;;) {
    auto* u = dynamic_cast<Unwrapper*>(p.get());
    // Ends the walk at the first processor that is not a wrapper; a null p also comes back as it
    // is, since the cast of null gives null.
    if (u == nullptr) return p;
    V1Ptr inner = u->UnwrapProc();
    // A wrapper with nothing inside counts as the innermost, so a non-null p never gives null.
    if (!inner) return p;
    // This may destroy the wrapper u points to; inner holds its own reference, and u is looked up
    // afresh in the next round.
    p = std::move(inner);
  }
}

}  // namespace morva::component::processor
