#include "morva/internal/impl/scanner/aggregate.h"

#include <atomic>
#include <cstdint>
#include <utility>

#include "morva/internal/component/component.h"

namespace morva::impl::scanner {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Result;
using vt::core::Task;

// What the scanner and its batch acknowledgements share. The state is one word, so that the
// reader handing out a batch and the tasks acknowledging earlier ones never wait on each other:
// the count of batches handed out and not yet acknowledged, and two flags.
struct Shared {
  static constexpr uint64_t kFinished = uint64_t{1} << 63;  // the stream was read to its end
  static constexpr uint64_t kFailed = uint64_t{1} << 62;    // a failure is on its way to the source
  static constexpr uint64_t kPending = kFailed - 1;         // the count's bits

  component::scanner::AckFn source;
  std::atomic<bool> source_called{false};
  std::atomic<uint64_t> state{0};
};

// The once-guarded source acknowledgement: the first call reaches the source, later ones succeed
// without effect.
Task<Error> SourceAck(std::shared_ptr<Shared> s, Context ctx, Error err) {
  if (s->source_called.exchange(true)) co_return Error();
  if (!s->source) co_return Error();
  co_return co_await s->source(ctx, std::move(err));
}

// A batch's acknowledgement. Most successes only count the batch as answered, which needs no
// task: only one that reaches the source (a failure, or the last success after the end) has one.
struct BatchAck {
  std::shared_ptr<Shared> s;
  message::AckStart Start(Context ctx, Error err) const {
    if (err) {
      // Marked failed in the same step that counts the batch as answered, so that no success
      // decided by another batch's acknowledgement can reach the source before this failure.
      uint64_t old = s->state.load(std::memory_order_relaxed);
      while (!s->state.compare_exchange_weak(old, (old | Shared::kFailed) - 1,
                                             std::memory_order_acq_rel)) {
      }
      return {std::nullopt, SourceAck(s, std::move(ctx), std::move(err))};
    }
    const uint64_t old = s->state.fetch_sub(1, std::memory_order_acq_rel);
    const bool last = (old & Shared::kPending) == 1 && (old & Shared::kFinished) != 0 &&
                      (old & Shared::kFailed) == 0;
    if (last) return {std::nullopt, SourceAck(s, std::move(ctx), Error())};
    return {Error(), {}};
  }
};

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

  bool MakeMessagesLike(const message::Part& prototype) override {
    return strm_->MakeMessagesLike(prototype);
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
      s_->state.fetch_or(end ? Shared::kFinished : Shared::kFailed, std::memory_order_acq_rel);
      if (!end) (void)co_await SourceAck(s_, ctx, err);
      co_return err;
    }
    out.batch = std::move(*b);
    out.ack = BatchAckFn();
    co_return out;
  }

  Task<Error> Close(Context ctx) override {
    const uint64_t now = s_->state.load(std::memory_order_acquire);
    const bool finished = (now & Shared::kFinished) != 0;
    const bool idle = (now & (Shared::kPending | Shared::kFailed)) == 0;
    if (!finished) (void)co_await SourceAck(s_, ctx, ErrServiceShuttingDown());
    if (idle) (void)co_await SourceAck(s_, ctx, Error());
    co_return co_await strm_->Close(ctx);
  }

 private:
  // The acknowledgement of a batch just handed out, counted as pending until it is called. A
  // source with nothing to answer hears of no batch: counting them would decide nothing.
  component::scanner::AckFn BatchAckFn() {
    if (untracked_) return message::NoopAck;
    s_->state.fetch_add(1, std::memory_order_acq_rel);
    return message::ForwardingAck(BatchAck{s_});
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
