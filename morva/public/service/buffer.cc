/*
 * Lets a plug-in's buffer serve as the storage of a runtime buffer layer. Batches and their
 * acknowledgements are converted in opposite directions on Write and Read, so each side handles
 * only its own message and error types.
 */
#include "morva/public/service/buffer.h"

#include <utility>

#include "morva/public/service/adapters_impl.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

class AirGapBatchBuffer final : public component::buffer::ReaderWriter {
 public:
  explicit AirGapBatchBuffer(std::shared_ptr<BatchBuffer> b) : b_(std::move(b)) {}

  Task<Error> Write(Context ctx, message::Batch batch, component::buffer::AckFunc ack) override {
    MessageBatch b = FromBatch(batch);
    // The plug-in may hold this past the end of the call, so the runtime's acknowledgement is
    // moved into it.
    AckFunc upstream = AckIntoRuntime(std::move(ack));
    co_return co_await b_->WriteBatch(ctx, std::move(b), std::move(upstream));
  }

  // ErrEndOfBuffer becomes "type was closed", which ends the layer's reading.
  Task<Result<component::buffer::ReadResult>> Read(Context ctx) override {
    Result<BatchReadResult> r = co_await b_->ReadBatch(ctx);
    if (!r.ok()) co_return publicToInternalErr(r.error());
    component::buffer::ReadResult out;
    // Batch and acknowledgement come from the same read and must stay paired, since the
    // acknowledgement reports this batch's downstream result.
    out.batch = ToBatch(r->batch);
    out.ack = AckOutToPlugin(std::move(r->ack));
    co_return out;
  }

  void EndOfInput() override { b_->EndOfInput(); }
  Task<Error> Close(Context ctx) override { co_return co_await b_->Close(ctx); }

 private:
  std::shared_ptr<BatchBuffer> b_;
};

}  // namespace

component::buffer::ReaderWriterPtr NewAirGapBatchBuffer(std::shared_ptr<BatchBuffer> b) {
  return std::make_shared<AirGapBatchBuffer>(std::move(b));
}

}  // namespace morva::pub::service
