#include "morva/internal/manager/wrappers.h"

#include <utility>

#include "morva/internal/component/component.h"
#include "pkg/xsync/wait.h"

namespace morva::manager {

using vt::core::CancelFunc;
using vt::core::Context;
using vt::core::Error;
using vt::core::Task;

std::shared_ptr<InputWrapper> InputWrapper::WrapInput(component::input::StreamedPtr input,
                                                      vt::core::Clock& clock) {
  auto w = std::make_shared<InputWrapper>(clock);
  auto ctrl = std::make_shared<inputCtrl>();
  ctrl->input = std::move(input);
  ctrl->closedForSwap = std::make_shared<std::atomic<int32_t>>(0);
  w->ctrl_ = std::move(ctrl);
  vt::core::Spawn(loop(w));
  return w;
}

std::shared_ptr<const InputWrapper::inputCtrl> InputWrapper::current() const {
  std::lock_guard lock(inputLock_);
  return ctrl_;
}

Task<Error> InputWrapper::CloseExistingInput(Context ctx, bool swap) {
  component::input::StreamedPtr input;
  {
    std::lock_guard lock(inputLock_);
    if (ctrl_) {
      input = ctrl_->input;
      // Set before the input is told to stop, so the loop knows whether a swap follows once the
      // input's queue closes.
      ctrl_->closedForSwap->store(swap ? 1 : 0, std::memory_order_release);
    }
  }
  if (!input) co_return Error();
  input->TriggerStopConsuming();
  co_return co_await input->WaitForClose(std::move(ctx));
}

bool InputWrapper::SwapInput(component::input::StreamedPtr input) {
  auto ctrl = std::make_shared<inputCtrl>();
  ctrl->input = std::move(input);
  ctrl->closedForSwap = std::make_shared<std::atomic<int32_t>>(0);
  std::lock_guard lock(inputLock_);
  if (ended_) return false;
  ctrl_ = std::move(ctrl);
  return true;
}

component::ConnectionStatuses InputWrapper::ConnectionStatus() const {
  std::lock_guard lock(inputLock_);
  if (!ctrl_ || !ctrl_->input) return {};
  return ctrl_->input->ConnectionStatus();
}

Task<Error> InputWrapper::WaitForClose(Context ctx) {
  co_return co_await shutSig_.WaitForHasStopped(std::move(ctx));
}

namespace {

// Readers of the wrapper learn of the input's end while what it sent is still being answered,
// so that batching behind the wrapper hands on what it holds. An input closed to be swapped also
// announces its end, but another input follows it: that announcement is not passed on.
void FollowEndUnlessSwapped(const component::TransactionQueue& in,
                            std::shared_ptr<std::atomic<int32_t>> closed_for_swap,
                            component::TransactionQueuePtr out) {
  in.InputEnded()
      .OnSet([closed_for_swap = std::move(closed_for_swap), out = std::move(out)] {
        if (closed_for_swap->load(std::memory_order_acquire) == 0) out->AnnounceEnd();
      })
      .Release();
}

}  // namespace

Task<void> InputWrapper::loop(std::shared_ptr<InputWrapper> self) {
  std::pair<Context, CancelFunc> soft = self->shutSig_.SoftStopCtx(Context());
  const Context sctx = soft.first;
  std::shared_ptr<const inputCtrl> followed;
  for (;;) {
    std::shared_ptr<const inputCtrl> ctrl = self->current();
    if (ctrl && ctrl->input) {
      component::TransactionQueuePtr in = ctrl->input->TransactionChan();
      if (ctrl != followed) {
        followed = ctrl;
        FollowEndUnlessSwapped(*in, ctrl->closedForSwap, self->tranChan_);
      }
      vt::xsync::Received<message::Transaction> got = co_await in->Receive(sctx);
      if (!got.ok()) {
        if (sctx.IsDone()) break;
        // The input's queue closed: for good unless the input was closed for a swap.
        if (ctrl->closedForSwap->load(std::memory_order_acquire) == 0) {
          // Ended for good, unless a new input was swapped in meanwhile; from here on none is.
          std::lock_guard lock(self->inputLock_);
          if (self->ctrl_ == ctrl) {
            self->ended_ = true;
            break;
          }
          continue;
        }
        if (co_await vt::xsync::AwaitSleep(sctx, kSwapPoll, self->clock_)) break;
        continue;
      }
      message::Transaction t = std::move(*got);
      if (Error err = co_await self->tranChan_->Send(sctx, std::move(t))) {
        // Stopped before a reader took it: the input learns it was not delivered.
        std::pair<Context, CancelFunc> hard = self->shutSig_.HardStopCtx(Context());
        Error ack_err = co_await t.Ack(hard.first, component::ErrTypeClosed());
        (void)ack_err;
        hard.second();
        break;
      }
      continue;
    }
    if (co_await vt::xsync::AwaitSleep(sctx, kSwapPoll, self->clock_)) break;
  }
  soft.second();
  co_await self->stop();
}

Task<void> InputWrapper::stop() {
  component::input::StreamedPtr input;
  {
    std::lock_guard lock(inputLock_);
    ended_ = true;
    if (ctrl_) input = ctrl_->input;
  }
  if (input) {
    input->TriggerStopConsuming();
    // A hard stop, now or while waiting, closes the input at once rather than waiting for it to
    // drain.
    std::pair<Context, CancelFunc> hard = shutSig_.HardStopCtx(Context());
    Error err = co_await input->WaitForClose(hard.first);
    hard.second();
    if (err) {
      input->TriggerCloseNow();
      err = co_await input->WaitForClose(Context());
    }
  }
  tranChan_->Close();
  shutSig_.TriggerHasStopped();
}

vt::core::Result<std::shared_ptr<outputWrapper>> outputWrapper::wrapOutput(
    component::output::StreamedPtr output) {
  auto w = std::make_shared<outputWrapper>(std::move(output));
  VT_RETURN_IF_ERROR(w->output_->Consume(w->tranChan_));
  vt::core::Spawn(watch(w));
  return w;
}

Task<void> outputWrapper::watch(std::shared_ptr<outputWrapper> self) {
  // An output that stopped by itself (closed now, or failed) takes nothing more: writers are
  // told so at once instead of waiting for their deadline.
  const Context bg;
  Error err = co_await self->output_->WaitForClose(bg);
  (void)err;
  self->TriggerStopConsuming();
}

component::ConnectionStatuses outputWrapper::ConnectionStatus() const {
  return output_->ConnectionStatus();
}

void outputWrapper::TriggerStopConsuming() {
  shutSig_.TriggerSoftStop();
  std::call_once(closeOnce_, [this] { tranChan_->Close(); });
}

Task<Error> outputWrapper::WaitForClose(Context ctx) {
  co_return co_await output_->WaitForClose(std::move(ctx));
}

Task<Error> outputWrapper::WriteTransaction(Context ctx, message::Transaction t) {
  if (shutSig_.IsSoftStopSignalled()) co_return component::ErrTypeClosed();
  std::pair<Context, CancelFunc> until = shutdown::ContextUntil(ctx, shutSig_.SoftStopEvent());
  Error err = co_await tranChan_->Send(until.first, std::move(t));
  until.second();
  if (!err) co_return Error();
  if (shutSig_.IsSoftStopSignalled() || vt::core::Is(err, vt::xsync::ErrChannelClosed())) {
    co_return component::ErrTypeClosed();
  }
  co_return component::ErrTimeout();
}

}  // namespace morva::manager
