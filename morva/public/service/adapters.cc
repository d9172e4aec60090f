// The forward adapters between plug-in components and the runtime's component shapes. Content
// is never copied: messages wrap the runtime's parts and parts are taken out of messages.

#include <memory>
#include <mutex>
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
    std::shared_ptr<ErrorHook> hook = OpenHook(call.ctx);
    Result<std::vector<MessageBatch>> r =
        co_await p_->ProcessBatch(call.ctx.Context(), HandOver(batch, hook));
    co_return obs_.End(call, TakeBack(std::move(hook), std::move(r), std::move(batch)));
  }

  Task<Error> Close(Context) override { co_return co_await p_->Close(Context::Background()); }

 private:
  // One hook for the call, shared by its messages and cleared when the call ends; the last
  // call's when none of its messages is still held.
  std::shared_ptr<ErrorHook> OpenHook(component::processor::BatchProcContext& bctx) {
    std::shared_ptr<ErrorHook> hook;
    {
      std::lock_guard lock(spareMu_);
      hook = std::move(spare_);
    }
    if (!hook) hook = std::make_shared<ErrorHook>();
    hook->ctx.store(&bctx, std::memory_order_release);
    return hook;
  }

  static MessageBatch HandOver(const message::Batch& batch,
                               const std::shared_ptr<ErrorHook>& hook) {
    MessageBatch in;
    in.reserve(batch.Len());
    for (size_t i = 0; i < batch.Len(); i++) {
      in.emplace_back(std::make_shared<Message::Impl>(
          Message::Impl{batch.At(i), {}, hook, static_cast<int64_t>(i)}));
    }
    return in;
  }

  Result<std::vector<message::Batch>> TakeBack(std::shared_ptr<ErrorHook> hook,
                                               Result<std::vector<MessageBatch>>&& r,
                                               message::Batch&& batch) {
    // Messages a plug-in keeps must not report into a finished call.
    hook->ctx.store(nullptr, std::memory_order_release);
    if (!r.ok()) {
      Spare(std::move(hook));
      return r.error();
    }
    std::vector<message::Batch> out;
    out.reserve(r->size());
    // One batch of as many messages as came in (a processor of one result a message) goes back
    // in the batch the call was given.
    if (r->size() == 1) {
      out.push_back(TakeBatchInto(std::move(r->front()), std::move(batch)));
    } else {
      for (MessageBatch& b : *r) out.push_back(TakeBatch(std::move(b)));
    }
    r->clear();
    Spare(std::move(hook));
    return out;
  }

  // Keeps a finished call's hook for the next call when nothing else holds it: a message a
  // plug-in kept holds its call's hook, which then never reports into a later call.
  void Spare(std::shared_ptr<ErrorHook> hook) {
    if (hook.use_count() != 1) return;
    std::lock_guard lock(spareMu_);
    spare_ = std::move(hook);
  }

  std::shared_ptr<BatchProcessor> p_;
  component::processor::BatchObserver obs_;
  std::mutex spareMu_;
  std::shared_ptr<ErrorHook> spare_;  // guarded by spareMu_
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
