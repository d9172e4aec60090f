#include "morva/internal/impl/scanner/aggregate.h"

#include <atomic>
#include <mutex>
#include <utility>

#include "morva/internal/component/component.h"

namespace morva::impl::scanner {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// What the scanner and its batch acknowledgements share.
struct Shared {
  component::scanner::AckFn source;
  std::atomic<bool> source_called{false};
  std::mutex mut;
  bool finished = false;  // guarded by mut
  bool failed = false;    // guarded by mut: a failure is on its way to the source
  int32_t pending = 0;    // guarded by mut
};

// The once-guarded source acknowledgement: the first call reaches the source, later ones succeed
// without effect.
Task<Error> SourceAck(std::shared_ptr<Shared> s, Context ctx, Error err) {
  if (s->source_called.exchange(true)) co_return Error();
  if (!s->source) co_return Error();
  co_return co_await s->source(ctx, std::move(err));
}

Task<Error> BatchAck(std::shared_ptr<Shared> s, Context ctx, Error err) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(s->mut);
    // A failure decided here wins over a success that another batch's acknowledgement could
    // otherwise deliver before it.
    if (err) s->failed = true;
    last = s->pending == 1 && s->finished && !s->failed;
    --s->pending;
  }
  if (err) co_return co_await SourceAck(s, ctx, std::move(err));
  if (last) co_return co_await SourceAck(s, ctx, Error());
  co_return Error();
}

class managedAckBatchScanner final : public component::scanner::Scanner, public ImmediateScanner {
 public:
  managedAckBatchScanner(SimpleBatchScannerPtr strm, component::scanner::AckFn source)
      : strm_(std::move(strm)),
        s_(std::make_shared<Shared>()),
        untracked_(!source || source.IsNoop()) {
    s_->source = std::move(source);
  }

  bool TryNext(component::scanner::NextResult* out) override {
    if (!strm_->TryNextBatch(&out->batch)) return false;
    out->ack = BatchAckFn();
    return true;
  }

  Task<Result<component::scanner::NextResult>> Next(Context ctx) override {
    component::scanner::NextResult out;
    if (TryNext(&out)) co_return out;
    Result<message::Batch> b = co_await strm_->NextBatch(ctx);
    if (!b.ok()) {
      Error err = b.error();
      // A wait the source gave up on (ErrTimeout) is neither the end nor a failure.
      if (vt::core::Is(err, component::ErrTimeout())) co_return err;
      bool end = vt::core::Is(err, component::ErrTypeClosed());
      {
        std::lock_guard<std::mutex> lock(s_->mut);
        if (end) s_->finished = true;
        if (!end) s_->failed = true;
      }
      if (!end) (void)co_await SourceAck(s_, ctx, err);
      co_return err;
    }
    out.batch = std::move(*b);
    out.ack = BatchAckFn();
    co_return out;
  }

  Task<Error> Close(Context ctx) override {
    bool finished = false;
    bool idle = false;
    {
      std::lock_guard<std::mutex> lock(s_->mut);
      finished = s_->finished;
      idle = s_->pending == 0 && !s_->failed;
    }
    if (!finished) (void)co_await SourceAck(s_, ctx, ErrServiceShuttingDown());
    if (idle) (void)co_await SourceAck(s_, ctx, Error());
    co_return co_await strm_->Close(ctx);
  }

 private:
  // The acknowledgement of a batch just handed out, counted as pending until it is called. A
  // source with nothing to answer hears of no batch: counting them would decide nothing.
  component::scanner::AckFn BatchAckFn() {
    if (untracked_) return message::NoopAck;
    {
      std::lock_guard<std::mutex> lock(s_->mut);
      ++s_->pending;
    }
    std::shared_ptr<Shared> s = s_;
    return [s](Context c, Error e) { return BatchAck(s, std::move(c), std::move(e)); };
  }

  SimpleBatchScannerPtr strm_;
  std::shared_ptr<Shared> s_;
  const bool untracked_;  // the source's acknowledgement does nothing
};

}  // namespace

const Error& ErrServiceShuttingDown() {
  static const Error e("service shutting down");
  return e;
}

component::scanner::ScannerPtr AutoAggregateBatchScannerAcks(SimpleBatchScannerPtr strm,
                                                             component::scanner::AckFn source) {
  return std::make_unique<managedAckBatchScanner>(std::move(strm), std::move(source));
}

}  // namespace morva::impl::scanner
