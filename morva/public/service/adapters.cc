// The forward adapters between plug-in components and the runtime's component shapes. Content
// is never copied: messages wrap the runtime's parts and parts are taken out of messages.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/processor/auto_observed.h"
#include "morva/public/service/adapters_impl.h"
#include "morva/public/service/batch_lease.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

class ReaderAdapter final : public component::input::Async {
 public:
  explicit ReaderAdapter(std::shared_ptr<Input> r) : r_(std::move(r)) {}

  Task<Error> Connect(Context ctx) override {
    Error err = co_await r_->Connect(ctx);
    co_return publicToInternalErr(err);
  }

  Task<Result<component::input::ReadResult>> ReadBatch(Context ctx) override {
    Result<ReadResult> r = co_await r_->Read(ctx);
    if (!r.ok()) co_return publicToInternalErr(r.error());
    component::input::ReadResult out;
    out.batch.Append(PartOf(r->msg));
    // The plug-in's acknowledgement sees the runtime's result unchanged.
    out.ack = std::move(r->ack);
    co_return out;
  }

  Task<Error> Close(Context ctx) override { co_return co_await r_->Close(ctx); }

 private:
  std::shared_ptr<Input> r_;
};

class BatchReaderAdapter final : public component::input::Async {
 public:
  explicit BatchReaderAdapter(std::shared_ptr<BatchInput> r) : r_(std::move(r)) {}

  Task<Error> Connect(Context ctx) override {
    Error err = co_await r_->Connect(ctx);
    co_return publicToInternalErr(err);
  }

  Task<Result<component::input::ReadResult>> ReadBatch(Context ctx) override {
    Result<BatchReadResult> r = co_await r_->ReadBatch(ctx);
    if (!r.ok()) co_return publicToInternalErr(r.error());
    component::input::ReadResult out;
    out.batch = ToBatch(r->batch);
    out.ack = AckOutToPlugin(std::move(r->ack));
    co_return out;
  }

  Task<Error> Close(Context ctx) override { co_return co_await r_->Close(ctx); }

 private:
  std::shared_ptr<BatchInput> r_;
};

class WriterAdapter final : public component::output::AsyncSink {
 public:
  explicit WriterAdapter(std::shared_ptr<Output> w) : w_(std::move(w)) {}

  // Translated as an input's is, so that an ErrBackOff's wait is honoured.
  Task<Error> Connect(Context ctx) override {
    Error err = co_await w_->Connect(ctx);
    co_return publicToInternalErr(err);
  }

  Task<Error> WriteBatch(Context ctx, message::Batch batch) override {
    // Only the first message: the runtime hands this shape single-message batches.
    Message m = WrapPart(batch.Len() == 0 ? message::Part() : batch.At(0));
    Error err = co_await w_->Write(ctx, std::move(m));
    co_return publicToInternalErr(err);
  }

  Task<Error> Close(Context ctx) override { co_return co_await w_->Close(ctx); }

 private:
  std::shared_ptr<Output> w_;
};

class BatchWriterAdapter final : public component::output::AsyncSink {
 public:
  explicit BatchWriterAdapter(std::shared_ptr<BatchOutput> w) : w_(std::move(w)) {}

  Task<Error> Connect(Context ctx) override {
    Error err = co_await w_->Connect(ctx);
    co_return publicToInternalErr(err);
  }

  Task<Error> WriteBatch(Context ctx, message::Batch batch) override {
    MessageBatch b = FromBatch(batch);
    Error err = co_await w_->WriteBatch(ctx, std::move(b));
    co_return publicToInternalErr(err);
  }

  // Closing runs to its end whatever the caller's context says.
  Task<Error> Close(Context) override { co_return co_await w_->Close(Context::Background()); }

 private:
  std::shared_ptr<BatchOutput> w_;
};

class ProcessorAdapter final : public component::processor::AutoObserved {
 public:
  explicit ProcessorAdapter(std::shared_ptr<Processor> p) : p_(std::move(p)) {}

  Task<Result<std::vector<message::Part>>> Process(Context ctx, message::Part part) override {
    Message m = WrapPart(std::move(part));
    Result<MessageBatch> r = co_await p_->Process(ctx, std::move(m));
    if (!r.ok()) co_return r.error();
    std::vector<message::Part> out;
    out.reserve(r->size());
    for (const Message& msg : *r) out.push_back(PartOf(msg));
    co_return out;
  }

  Task<Error> Close(Context) override { co_return co_await p_->Close(Context::Background()); }

 private:
  std::shared_ptr<Processor> p_;
};

// This thread's spare hook: a finished call's that nothing else holds, for the next call made
// here. A message a plug-in kept holds its call's hook, which then never reports into a later
// call.
thread_local std::shared_ptr<ErrorHook> spareHook;

// What a batch processor call hands a plug-in: new messages over the batch's parts, sharing one
// hook for the call that reports their errors into it until the call ends.
struct HandedOver {
  std::shared_ptr<ErrorHook> hook;
  MessageBatch messages;
};

[[gnu::noinline]] HandedOver HandOver(component::processor::BatchProcContext& bctx,
                                      const message::Batch& batch) {
  HandedOver h{std::move(spareHook), {}};
  if (!h.hook) [[unlikely]]
    h.hook = std::make_shared<ErrorHook>();
  h.hook->ctx.store(&bctx, std::memory_order_release);
  h.messages.reserve(batch.Len());
  for (size_t i = 0; i < batch.Len(); i++) {
    h.messages.emplace_back(std::make_shared<Message::Impl>(
        Message::Impl{batch.At(i), {}, h.hook, static_cast<int64_t>(i)}));
  }
  return h;
}

[[gnu::cold]] [[gnu::noinline]] std::vector<message::Batch> TakeBatches(
    std::vector<MessageBatch>&& r) {
  std::vector<message::Batch> out;
  out.reserve(r.size());
  for (MessageBatch& b : r) out.push_back(TakeBatch(std::move(b)));
  r.clear();
  return out;
}

// The plug-in's results as the runtime's: a single batch (a processor of one result a message)
// goes back in the batch the call was given when it holds as many messages.
[[gnu::noinline]] Result<std::vector<message::Batch>> TakeBack(
    std::shared_ptr<ErrorHook> hook, Result<std::vector<MessageBatch>>&& r,
    message::Batch&& batch) {
  // Messages a plug-in keeps must not report into a finished call.
  hook->ctx.store(nullptr, std::memory_order_release);
  Result<std::vector<message::Batch>> out = std::vector<message::Batch>();
  if (!r.ok()) [[unlikely]] {
    out = r.error();
  } else if (r->size() == 1) [[likely]] {
    out->push_back(TakeBatchInto(std::move(r->front()), std::move(batch)));
    r->clear();
  } else {
    out = TakeBatches(std::move(*r));
  }
  if (hook.use_count() == 1) spareHook = std::move(hook);
  return out;
}

// A plug-in batch processor as the runtime's, observed as every batch processor is. The plug-in's
// own task runs in the observed call's frame: only the hand-over of the messages and their taking
// back lie around it.
class BatchProcessorAdapter final : public component::processor::V1 {
 public:
  BatchProcessorAdapter(std::string type, std::shared_ptr<BatchProcessor> p,
                        component::ObservabilityPtr mgr)
      : p_(std::move(p)), obs_(std::move(type), std::move(mgr)) {}

  Task<Result<std::vector<message::Batch>>> ProcessBatch(Context ctx,
                                                         message::Batch batch) override {
    component::processor::ObservedBatchCall call = obs_.Begin(std::move(ctx), batch);
    HandedOver in = HandOver(call.ctx, batch);
    Result<std::vector<MessageBatch>> r =
        co_await p_->ProcessBatch(call.ctx.Context(), std::move(in.messages));
    co_return obs_.End(call, TakeBack(std::move(in.hook), std::move(r), std::move(batch)));
  }

  Task<Error> Close(Context) override { co_return co_await p_->Close(Context::Background()); }

 private:
  std::shared_ptr<BatchProcessor> p_;
  component::processor::BatchObserver obs_;
};

}  // namespace

component::input::AsyncPtr NewReaderAdapter(std::shared_ptr<Input> in) {
  return std::make_shared<ReaderAdapter>(std::move(in));
}
component::input::AsyncPtr NewBatchReaderAdapter(std::shared_ptr<BatchInput> in) {
  return std::make_shared<BatchReaderAdapter>(std::move(in));
}
component::output::AsyncSinkPtr NewWriterAdapter(std::shared_ptr<Output> out) {
  return std::make_shared<WriterAdapter>(std::move(out));
}
component::output::AsyncSinkPtr NewBatchWriterAdapter(std::shared_ptr<BatchOutput> out) {
  return std::make_shared<BatchWriterAdapter>(std::move(out));
}
std::shared_ptr<component::processor::AutoObserved> NewProcessorAdapter(
    std::shared_ptr<Processor> p) {
  return std::make_shared<ProcessorAdapter>(std::move(p));
}
component::processor::V1Ptr NewBatchProcessorAdapter(std::string type,
                                                     std::shared_ptr<BatchProcessor> p,
                                                     component::ObservabilityPtr mgr) {
  return std::make_shared<BatchProcessorAdapter>(std::move(type), std::move(p), std::move(mgr));
}

}  // namespace morva::pub::service
