#include "morva/internal/component/output/not_batched.h"

#include <atomic>
#include <mutex>
#include <optional>
#include <vector>

#include "morva/internal/batch/error.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/xsync/weighted.h"

namespace morva::component::output {

namespace {

using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

// The per-message results of one broken-up batch: each message taken by the wrapped output
// answers here once, through its transaction's acknowledgement.
class Pieces {
 public:
  explicit Pieces(message::Batch batch)
      : batch_(std::move(batch)), answered_(static_cast<size_t>(batch_.Len()), false) {}

  // A message is about to be handed on: its answer, or its refusal, is awaited.
  void Expect() { answers_.Add(1); }
  // The first answer for a message, taken (through its acknowledgement) or refused; a later one
  // changes nothing.
  void Answer(size_t index, const Error& err) {
    {
      std::lock_guard lock(mu_);
      if (answered_[index]) return;
      answered_[index] = true;
      RecordLocked(index, err);
    }
    answers_.Done();
  }
  // The batch's result once every message has answered, or at the hard stop (ctx's end), which
  // fails the messages still unanswered.
  Task<Error> Result(Context ctx) {
    if (co_await answers_.Wait(ctx)) CloseUnanswered();
    Error out;
    {
      std::lock_guard lock(mu_);
      if (be_) out = be_->ToError();
    }
    co_return out;
  }

 private:
  void CloseUnanswered() {
    std::lock_guard lock(mu_);
    for (size_t i = 0; i < answered_.size(); ++i) {
      if (answered_[i]) continue;
      answered_[i] = true;
      RecordLocked(i, ErrTypeClosed());
    }
  }
  // No error is a success and records nothing.
  void RecordLocked(size_t index, const Error& err) {
    if (!err) return;
    if (!be_) be_.emplace(batch::NewError(batch_, err));
    be_->Failed(static_cast<int64_t>(index), err);
  }

  vt::xsync::WaitGroup answers_;
  std::mutex mu_;
  message::Batch batch_;
  std::vector<bool> answered_;  // guarded by mu_
  std::optional<batch::Error> be_;
};

// The acknowledgement of one message's transaction: its answer goes straight into the pieces,
// with no task and nothing to wait for.
struct PieceAck {
  std::shared_ptr<Pieces> pieces;
  size_t index;
  message::AckStart Start(const Context&, Error err) const {
    pieces->Answer(index, err);
    return {Error(), {}};
  }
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
  Task<Error> breakMessageOut(message::Batch batch, const Context& now_ctx) {
    auto pieces = std::make_shared<Pieces>(batch);
    for (size_t i = 0; i < batch.Len(); ++i) {
      message::Transaction t = message::NewTransactionFunc(
          message::Batch(std::vector<message::Part>{batch.Get(static_cast<int64_t>(i))}),
          PieceAck{pieces, i});
      // Counted before the send: the answer may come before the send returns.
      pieces->Expect();
      Error sent = co_await out_chan_->Send(now_ctx, std::move(t));
      if (sent) {
        // Nothing taken: the batch was not delivered at all.
        if (i == 0) co_return ErrTypeClosed();
        pieces->Answer(i, ErrTypeClosed());
      }
    }
    co_return co_await pieces->Result(now_ctx);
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
