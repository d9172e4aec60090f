#pragma once

// The forms in which the manager keeps input and output resources, so that a resource can be
// replaced while the stream runs.
//
// An InputWrapper owns the transaction queue readers of the resource receive from; it outlives
// the input inside it, so the input can be closed and swapped without the readers noticing
// anything but a pause. An output wrapper is the resource as writers see it (a Sync output):
// each write hands one transaction to the output's queue.

#include <atomic>
#include <memory>
#include <mutex>

#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/core/clock.h"

namespace morva::manager {

class InputWrapper final : public component::input::Streamed,
                           public std::enable_shared_from_this<InputWrapper> {
 public:
  // How often the wrapper looks for a swapped-in input while it has none to read from.
  static constexpr vt::core::Duration kSwapPoll = std::chrono::milliseconds(100);

  // Starts forwarding from the input at once. clock paces the swap poll.
  static std::shared_ptr<InputWrapper> WrapInput(component::input::StreamedPtr input,
                                                 vt::core::Clock& clock = vt::core::SystemClock());

  // Stops the current input and waits for it with ctx (its WaitForClose result). With swap set
  // the wrapper then waits for SwapInput; without, the wrapper ends once the input's queue
  // closes. No input: success.
  vt::core::Task<vt::core::Error> CloseExistingInput(vt::core::Context ctx, bool swap);
  // Installs a new input; the caller closed the previous one first. False, and nothing installed,
  // once the wrapper has ended (its input ended or it was stopped): its readers saw its queue
  // close, and nothing would read or stop the new input.
  bool SwapInput(component::input::StreamedPtr input);

  component::ConnectionStatuses ConnectionStatus() const override;
  component::TransactionQueuePtr TransactionChan() override { return tranChan_; }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  void TriggerStopConsuming() override { shutSig_.TriggerSoftStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

  InputWrapper(vt::core::Clock& clock) : clock_(clock) {}

 private:
  struct inputCtrl {
    component::input::StreamedPtr input;
    // 1: the input was closed to be swapped; 0: closed for good, or not closed.
    std::shared_ptr<std::atomic<int32_t>> closedForSwap;
  };

  static vt::core::Task<void> loop(std::shared_ptr<InputWrapper> self);
  vt::core::Task<void> stop();
  std::shared_ptr<const inputCtrl> current() const;

  mutable std::mutex inputLock_;
  std::shared_ptr<const inputCtrl> ctrl_;
  bool ended_ = false;  // guarded by inputLock_; set once the loop stops forwarding
  component::TransactionQueuePtr tranChan_ = std::make_shared<component::TransactionQueue>(0);
  shutdown::Signaller shutSig_;
  vt::core::Clock& clock_;
};
using InputWrapperPtr = std::shared_ptr<InputWrapper>;

class outputWrapper final : public component::output::Sync {
 public:
  // Starts the output consuming the wrapper's queue; its Consume error, and no wrapper, when
  // that fails.
  static vt::core::Result<std::shared_ptr<outputWrapper>> wrapOutput(
      component::output::StreamedPtr output);

  component::ConnectionStatuses ConnectionStatus() const override;
  // The output's own stop; the wrapper's queue stays as it is.
  void TriggerCloseNow() override { output_->TriggerCloseNow(); }
  // Closes the queue (once), after which the output finishes by itself. Writers waiting at that
  // moment, and every later write, get ErrTypeClosed: nothing is taken from them. The same
  // happens once the output has stopped by itself.
  void TriggerStopConsuming() override;
  // The output's WaitForClose.
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;
  // Success once the output took the transaction; ErrTimeout when ctx ends first; ErrTypeClosed
  // after TriggerStopConsuming. Only a success hands the transaction on.
  vt::core::Task<vt::core::Error> WriteTransaction(vt::core::Context ctx,
                                                   message::Transaction t) override;

  explicit outputWrapper(component::output::StreamedPtr output) : output_(std::move(output)) {}

 private:
  static vt::core::Task<void> watch(std::shared_ptr<outputWrapper> self);

  component::output::StreamedPtr output_;
  shutdown::Signaller shutSig_;
  component::TransactionQueuePtr tranChan_ = std::make_shared<component::TransactionQueue>(0);
  std::once_flag closeOnce_;
};
using outputWrapperPtr = std::shared_ptr<outputWrapper>;

}  // namespace morva::manager
