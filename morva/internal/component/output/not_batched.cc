#include "morva/internal/component/output/not_batched.h"

#include <atomic>
#include <mutex>
#include <optional>

#include "morva/internal/batch/error.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/xsync/weighted.h"

namespace morva::component::output {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

// The per-message results of one broken-up batch.
class Failures {
 public:
  explicit Failures(message::Batch batch) : batch_(std::move(batch)) {}

  // No error is a success and records nothing.
  void Record(size_t index, const Error& err) {
    if (!err) return;
    std::lock_guard lock(mu_);
    if (!be_) be_.emplace(batch::NewError(batch_, err));
    be_->Failed(static_cast<int64_t>(index), err);
  }
  Error Result() {
    std::lock_guard lock(mu_);
    return be_ ? be_->ToError() : Error();
  }

 private:
  std::mutex mu_;
  message::Batch batch_;
  std::optional<batch::Error> be_;
};

class notBatchedOutput final : public Streamed,
                               public std::enable_shared_from_this<notBatchedOutput> {
 public:
  explicit notBatchedOutput(StreamedPtr out) : out_(std::move(out)) {}

  ConnectionStatuses ConnectionStatus() const override { return out_->ConnectionStatus(); }

  Error Consume(TransactionQueuePtr queue) override {
    if (started_.exchange(true)) return ErrAlreadyStarted();
    Error err = out_->Consume(out_chan_);
    if (err) return err;
    out_chan_->FollowEnd(*queue);
    in_chan_ = std::move(queue);
    vt::core::Executor::Default().Spawn(Loop(shared_from_this()));
    return Error();
  }

  void TriggerCloseNow() override { sig_.TriggerHardStop(); }

  Task<Error> WaitForClose(Context ctx) override {
    co_return co_await sig_.WaitForHasStopped(std::move(ctx));
  }

 private:
  static Task<void> WaitResponse(std::shared_ptr<message::ResponseQueue> res, size_t index,
                                 std::shared_ptr<Failures> f, Context now_ctx,
                                 std::shared_ptr<vt::xsync::WaitGroup> wg) {
    vt::xsync::Received<Error> got = co_await res->Receive(now_ctx);
    f->Record(index, got.ok() ? *got : ErrTypeClosed());
    wg->Done();
  }

  Task<Error> breakMessageOut(message::Batch batch, const Context& now_ctx) {
    auto failures = std::make_shared<Failures>(batch);
    auto wg = std::make_shared<vt::xsync::WaitGroup>();
    for (size_t i = 0; i < batch.Len(); ++i) {
      auto res = std::make_shared<message::ResponseQueue>(1);
      message::Transaction t = message::NewTransaction(
          message::Batch(std::vector<message::Part>{batch.Get(static_cast<int64_t>(i))}), res);
      Error sent = co_await out_chan_->Send(now_ctx, std::move(t));
      if (sent) {
        if (i == 0) co_return ErrTypeClosed();
        failures->Record(i, ErrTypeClosed());
        continue;
      }
      wg->Add(1);
      vt::core::Executor::Default().Spawn(WaitResponse(res, i, failures, now_ctx, wg));
    }
    (void)co_await wg->Wait();
    co_return failures->Result();
  }

  static Task<void> Loop(std::shared_ptr<notBatchedOutput> self) {
    auto now_pair = self->sig_.HardStopCtx(Context());
    const Context now_ctx = now_pair.first;
    auto soft_pair = self->sig_.SoftStopCtx(Context());
    const Context soft_ctx = soft_pair.first;
    for (;;) {
      vt::xsync::Received<message::Transaction> got = co_await self->in_chan_->Receive(soft_ctx);
      if (!got.ok()) break;
      message::Transaction t = std::move(*got);
      if (t.Payload.Len() == 1) {
        message::Transaction pass = t;
        Error sent = co_await self->out_chan_->Send(now_ctx, std::move(pass));
        if (sent) {
          // Not handed over: failed rather than left unanswered.
          (void)co_await t.Ack(now_ctx, ErrTypeClosed());
          break;
        }
        continue;
      }
      Error res = co_await self->breakMessageOut(t.Payload, now_ctx);
      if (vt::core::Is(res, ErrTypeClosed())) {
        (void)co_await t.Ack(now_ctx, ErrTypeClosed());
        break;
      }
      (void)co_await t.Ack(now_ctx, res);
    }
    self->out_chan_->Close();
    // At the end of the input the wrapped output drains what it was given before it stops; only
    // a forced stop cuts its writes short.
    Error drained = co_await self->out_->WaitForClose(now_ctx);
    self->out_->TriggerCloseNow();
    if (drained) (void)co_await self->out_->WaitForClose(Context());
    self->sig_.TriggerHasStopped();
    soft_pair.second();
    now_pair.second();
  }

  StreamedPtr out_;
  TransactionQueuePtr in_chan_;
  TransactionQueuePtr out_chan_ = std::make_shared<TransactionQueue>(0);
  std::atomic<bool> started_{false};
  shutdown::Signaller sig_;
};

}  // namespace

StreamedPtr OnlySinglePayloads(StreamedPtr out) {
  return std::make_shared<notBatchedOutput>(std::move(out));
}

}  // namespace morva::component::output
