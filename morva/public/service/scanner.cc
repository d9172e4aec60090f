/*
 * Adapts scanners, byte streams and acknowledgements between the plug-in interfaces and the
 * runtime's own, in both directions. A plug-in's creator is wrapped so the runtime can drive it,
 * and a runtime creator is wrapped in a handle that a plug-in can call. Streams and
 * acknowledgements passed to Create cross one way, while batches and their acknowledgements come
 * back the other way through NextBatch or Next. Each adapter holds the object it wraps and
 * forwards to it, converting batches and errors where the two sides differ.
 */
#include "morva/public/service/scanner.h"

#include <utility>

#include "morva/internal/component/component.h"
#include "morva/internal/impl/scanner/aggregate.h"
#include "morva/public/service/adapters_impl.h"
#include "morva/public/service/errors.h"
#include "morva/public/service/impl.h"

namespace morva::pub::service {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// The runtime's byte stream as a plug-in's, and back.
class PublicReader final : public ReadCloser {
 public:
  // Takes sole ownership of the stream. Destroying the adapter destroys the stream without
  // awaiting Close, so whoever holds the reader has to close it first.
  explicit PublicReader(component::scanner::ReadCloserPtr r) : r_(std::move(r)) {}
  // Counts and errors pass through unconverted, including the 0 that marks the end. buf must stay
  // valid until the task finishes.
  Task<Result<size_t>> Read(char* buf, size_t n) override { co_return co_await r_->Read(buf, n); }
  Task<Error> Close() override { co_return co_await r_->Close(); }

 private:
  component::scanner::ReadCloserPtr r_;
};

class RuntimeReader final : public component::scanner::ReadCloser {
 public:
  explicit RuntimeReader(ReadCloserPtr r) : r_(std::move(r)) {}
  Task<Result<size_t>> Read(char* buf, size_t n) override { co_return co_await r_->Read(buf, n); }
  Task<Error> Close() override { co_return co_await r_->Close(); }

 private:
  ReadCloserPtr r_;
};

// Acknowledgements crossing the border: a plug-in's error into the runtime, the runtime's result
// out to a plug-in.
Task<Error> AckInto(message::AckFunc ack, Context ctx, Error err) {
  // ack is a by-value parameter, so the coroutine frame keeps its own copy and the task can
  // outlive the lambda that started it. Only the incoming error is converted; the result of ack is
  // returned as it is.
  co_return co_await ack(ctx, publicToInternalErr(err));
}
Task<Error> AckOut(AckFunc ack, Context ctx, Error err) {
  co_return co_await ack(ctx, toPublicBatchError(err));
}

// The end of the stream is ErrEndOfInput for plug-ins and "type was closed" in the runtime.
Error EndToPublic(const Error& err) {
  // Is also matches an ErrTypeClosed wrapped in another error, and any such wrapping is dropped
  // here. Other errors pass unchanged.
  if (err && vt::core::Is(err, component::ErrTypeClosed())) return ErrEndOfInput();
  return err;
}

// Shared by PublicScanner and OwnedScanner. s is held by reference across the await, so the
// scanner must outlive the task.
Task<Result<BatchReadResult>> NextOf(component::scanner::Scanner& s, Context ctx) {
  Result<component::scanner::NextResult> r = co_await s.Next(ctx);
  if (!r.ok()) co_return EndToPublic(r.error());
  BatchReadResult out;
  out.batch = FromBatch(r->batch);
  out.ack = AckIntoRuntime(std::move(r->ack));
  co_return out;
}

class AirGapBatchScanner final : public component::scanner::Scanner {
 public:
  explicit AirGapBatchScanner(BatchScannerPtr s) : s_(std::move(s)) {}

  Task<Result<component::scanner::NextResult>> Next(Context ctx) override {
    Result<BatchReadResult> r = co_await s_->NextBatch(ctx);
    // Next converts the plug-in's error for the runtime, whereas Close below forwards its error
    // untouched.
    if (!r.ok()) co_return publicToInternalErr(r.error());
    component::scanner::NextResult out;
    out.batch = ToBatch(r->batch);
    out.ack = AckOutToPlugin(std::move(r->ack));
    co_return out;
  }
  Task<Error> Close(Context ctx) override { co_return co_await s_->Close(ctx); }

 private:
  BatchScannerPtr s_;
};

class AirGapBatchScannerCreator final : public component::scanner::Creator {
 public:
  explicit AirGapBatchScannerCreator(std::shared_ptr<BatchScannerCreator> c) : c_(std::move(c)) {}

  // The source and ack are moved into the plug-in's creator, so the caller has neither left even
  // when creation fails. That failure is returned unconverted.
  Result<component::scanner::ScannerPtr> Create(
      component::scanner::ReadCloserPtr source, component::scanner::AckFn ack,
      component::scanner::SourceDetails details) override {
    ScannerSourceDetails d;
    d.SetName(std::move(details.Name));
    VT_ASSIGN_OR_RETURN(BatchScannerPtr s,
                        c_->Create(std::make_unique<PublicReader>(std::move(source)),
                                   AckIntoRuntime(std::move(ack)), std::move(d)));
    return component::scanner::ScannerPtr(std::make_unique<AirGapBatchScanner>(std::move(s)));
  }
  Task<Error> Close(Context ctx) override { co_return co_await c_->Close(ctx); }

 private:
  // Shared ownership: other holders may keep using the creator, and Close here closes it for them
  // too.
  std::shared_ptr<BatchScannerCreator> c_;
};

// A plug-in's simple scanner in the shape the runtime's aggregation drives, and the aggregated
// scanner back in the plug-in's shape.
class RuntimeSimpleScanner final : public impl::scanner::SimpleBatchScanner {
 public:
  explicit RuntimeSimpleScanner(SimpleBatchScannerPtr s) : s_(std::move(s)) {}
  // Supplies only batches and errors; acknowledgements are left to the aggregation that drives
  // this adapter.
  Task<Result<message::Batch>> NextBatch(Context ctx) override {
    Result<MessageBatch> r = co_await s_->NextBatch(ctx);
    if (!r.ok()) co_return publicToInternalErr(r.error());
    co_return ToBatch(*r);
  }
  Task<Error> Close(Context ctx) override { co_return co_await s_->Close(ctx); }

 private:
  SimpleBatchScannerPtr s_;
};

class PublicScanner final : public BatchScanner {
 public:
  explicit PublicScanner(component::scanner::ScannerPtr s) : s_(std::move(s)) {}
  Task<Result<BatchReadResult>> NextBatch(Context ctx) override {
    co_return co_await NextOf(*s_, ctx);
  }
  Task<Error> Close(Context ctx) override { co_return co_await s_->Close(ctx); }

 private:
  component::scanner::ScannerPtr s_;
};

}  // namespace

AckFunc AckIntoRuntime(message::AckFunc ack) {
  // An empty function must stay empty: wrapped in the lambda it would test as set, then fail when
  // called.
  if (!ack) return nullptr;
  // The lambda copies ack into each call instead of moving it out, so the wrapper can be called
  // more than once.
  return [ack](Context c, Error e) { return AckInto(ack, std::move(c), std::move(e)); };
}

message::AckFunc AckOutToPlugin(AckFunc ack) {
  if (!ack) return nullptr;
  return [ack](Context c, Error e) { return AckOut(ack, std::move(c), std::move(e)); };
}

struct OwnedScanner::Impl {
  component::scanner::ScannerPtr strm;
};

struct OwnedScannerCreator::Impl {
  component::scanner::CreatorPtr rdr;
};

// Builds a three-layer chain: RuntimeSimpleScanner feeds the runtime's aggregation, and
// PublicScanner turns its output back. A batch is therefore converted by ToBatch on the way in and
// by FromBatch on the way out.
BatchScannerPtr AutoAggregateBatchScannerAcks(SimpleBatchScannerPtr strm, AckFunc ack) {
  component::scanner::ScannerPtr s = impl::scanner::AutoAggregateBatchScannerAcks(
      std::make_unique<RuntimeSimpleScanner>(std::move(strm)), AckOutToPlugin(std::move(ack)));
  return std::make_unique<PublicScanner>(std::move(s));
}

// Copies of an OwnedScanner share one Impl, so they advance the same stream and a Close through
// one affects them all. The handle itself must outlive the task, which reads impl_ through it.
Task<Result<BatchReadResult>> OwnedScanner::NextBatch(Context ctx) const {
  co_return co_await NextOf(*impl_->strm, ctx);
}

Task<Error> OwnedScanner::Close(Context ctx) const { co_return co_await impl_->strm->Close(ctx); }

Result<OwnedScanner> OwnedScannerCreator::Create(ReadCloserPtr stream, AckFunc ack,
                                                 const ScannerSourceDetails* details) const {
  component::scanner::SourceDetails d;
  // The name is copied, so details need only live for this call. With null, d.Name keeps its
  // default.
  if (details) d.Name = details->Name();
  VT_ASSIGN_OR_RETURN(component::scanner::ScannerPtr s,
                      impl_->rdr->Create(std::make_unique<RuntimeReader>(std::move(stream)),
                                         AckOutToPlugin(std::move(ack)), std::move(d)));
  return OwnedScanner(std::make_shared<OwnedScanner::Impl>(OwnedScanner::Impl{std::move(s)}));
}

Task<Error> OwnedScannerCreator::Close(Context ctx) const {
  co_return co_await impl_->rdr->Close(ctx);
}

component::scanner::CreatorPtr NewAirGapBatchScannerCreator(
    std::shared_ptr<BatchScannerCreator> c) {
  return std::make_shared<AirGapBatchScannerCreator>(std::move(c));
}

// c must not be null, since Create and Close dereference it unchecked.
OwnedScannerCreator WrapScannerCreator(component::scanner::CreatorPtr c) {
  return OwnedScannerCreator(
      std::make_shared<OwnedScannerCreator::Impl>(OwnedScannerCreator::Impl{std::move(c)}));
}

ConfigField NewScannerField(std::string name) {
  return MakeField(std::move(name), docs::FieldTypeScanner, docs::KindScalar);
}

}  // namespace morva::pub::service
