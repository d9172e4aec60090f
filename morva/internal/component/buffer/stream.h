#pragma once

// The buffer layer of a stream: writes each upstream transaction's batch into a buffer together
// with the function that acknowledges it (the buffer decides when), reads batches back out and
// offers each downstream as a new transaction, passing the downstream's result back to the
// buffer. Upstream acknowledgement is thus decoupled from the downstream.

#include <memory>
#include <mutex>
#include <string>

#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/old/util/throttle/throttle.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/xsync/weighted.h"

namespace morva::component::buffer {

class Stream final : public Streamed, public std::enable_shared_from_this<Stream> {
 public:
  // Nothing runs until Consume. Latencies and the read-error pacing run on clock.
  static std::shared_ptr<Stream> New(std::string type, ReaderWriterPtr buffer, ObservabilityPtr obs,
                                     vt::core::Clock& clock = vt::core::SystemClock());

  // ErrAlreadyStarted on a second call.
  vt::core::Error Consume(TransactionQueuePtr in) override;
  TransactionQueuePtr TransactionChan() override { return messagesOut_; }
  void TriggerCloseNow() override { shutSig_.TriggerHardStop(); }
  void TriggerStopConsuming() override { shutSig_.TriggerSoftStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  Stream() = default;
  static vt::core::Task<void> InputLoop(std::shared_ptr<Stream> self, TransactionQueuePtr in);
  static vt::core::Task<void> OutputLoop(std::shared_ptr<Stream> self);
  static vt::core::Task<void> Watch(std::shared_ptr<Stream> self);
  static vt::core::Task<vt::core::Error> UpstreamAck(std::weak_ptr<Stream> weak,
                                                     message::Transaction tran,
                                                     std::shared_ptr<std::atomic<bool>> done,
                                                     vt::core::Context ctx, vt::core::Error err);
  static vt::core::Task<void> AckTask(std::shared_ptr<Stream> self,
                                      std::shared_ptr<message::ResponseQueue> results,
                                      message::Batch batch, AckFunc ack, vt::core::TimePoint taken,
                                      vt::core::Context now_ctx);

  ObservabilityPtr obs_;
  std::string typeStr_;
  ReaderWriterPtr buffer_;
  vt::core::Clock* clock_ = &vt::core::SystemClock();
  std::unique_ptr<throttle::Type> errThrottle_;
  shutdown::Signaller shutSig_;
  std::mutex mu_;
  TransactionQueuePtr messagesIn_;  // guarded by mu_
  TransactionQueuePtr messagesOut_ = std::make_shared<TransactionQueue>(0);
  vt::xsync::WaitGroup closedWG_;
  vt::xsync::WaitGroup pendingWrites_;  // acknowledgement functions given to Write, not yet run
  vt::xsync::WaitGroup pendingReads_;   // batches taken downstream, not yet answered
};

inline std::shared_ptr<Stream> NewStream(std::string type, ReaderWriterPtr buffer,
                                         ObservabilityPtr obs) {
  return Stream::New(std::move(type), std::move(buffer), std::move(obs));
}

}  // namespace morva::component::buffer
