#pragma once

// The buffer layer of a stream: writes each upstream transaction's batch into a buffer together
// with the function that acknowledges it (the buffer decides when), reads batches back out and
// offers each downstream as a new transaction, passing the downstream's result back to the
// buffer. Upstream acknowledgement is thus decoupled from the downstream.

#include <atomic>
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
  struct Store;
  static vt::core::Task<void> OutputLoop(std::shared_ptr<Stream> self);
  static vt::core::Task<void> Watch(std::shared_ptr<Stream> self);
  struct Written;
  // The count of pending writes, with its reference count, on cache lines of their own: both
  // move for every write, on the writer's thread, and a record made beside them that the reading
  // side writes for every batch would cost the writer a miss on each.
  static std::shared_ptr<vt::xsync::WaitGroup> NewPendingWrites();
  static vt::core::Task<vt::core::Error> UpstreamAck(std::shared_ptr<vt::xsync::WaitGroup> pending,
                                                     std::shared_ptr<Written> w,
                                                     vt::core::Context ctx, vt::core::Error err);
  struct Taken;
  // The downstream's answer for a batch read out of the buffer, passed back to the buffer once:
  // at once when the buffer's own acknowledgement needs no wait, else in the task it gives.
  struct DownstreamAnswer;
  static message::AckStart DownstreamAck(const std::weak_ptr<Stream>& weak,
                                         const std::shared_ptr<Taken>& taken, vt::core::Error err);
  // The end of an answer whose buffer acknowledgement waits: what that gives, then the count.
  static vt::core::Task<vt::core::Error> FinishDownstreamAck(std::shared_ptr<Stream> self,
                                                             std::shared_ptr<Taken> taken,
                                                             vt::core::Task<vt::core::Error> acked);
  // Logs a failed acknowledgement of the buffer and counts the answer done.
  void AnsweredDownstream(const vt::core::Error& acked);

  ObservabilityPtr obs_;
  std::string typeStr_;
  ReaderWriterPtr buffer_;
  vt::core::Clock* clock_ = &vt::core::SystemClock();
  std::unique_ptr<throttle::Type> errThrottle_;
  metrics::StatTimerPtr latency_;
  shutdown::Signaller shutSig_;
  std::mutex mu_;
  TransactionQueuePtr messagesIn_;  // guarded by mu_
  TransactionQueuePtr messagesOut_ = std::make_shared<TransactionQueue>(0);
  vt::xsync::WaitGroup closedWG_;
  // Acknowledgement functions given to Write, not yet run. Each holds the count itself rather
  // than the layer, whose shared count the reading side moves for every batch too.
  std::shared_ptr<vt::xsync::WaitGroup> pendingWrites_ = NewPendingWrites();
  vt::xsync::WaitGroup pendingReads_;  // batches taken downstream, not yet answered
  // Answers being passed to the buffer. Once the reads are given up (readsDropped_), answers
  // still to come are dropped, and those under way are waited for before the buffer closes.
  std::atomic<bool> readsDropped_{false};
  vt::xsync::WaitGroup answering_;
  vt::core::Context nowCtx_;  // ends at the hard stop; set before the loops start
  vt::core::CancelFunc releaseNowCtx_;
};

inline std::shared_ptr<Stream> NewStream(std::string type, ReaderWriterPtr buffer,
                                         ObservabilityPtr obs) {
  return Stream::New(std::move(type), std::move(buffer), std::move(obs));
}

}  // namespace morva::component::buffer
