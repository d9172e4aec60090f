#pragma once

// Gathers the transactions that reach an output with one write in flight while that write is
// busy, and hands them to it as one batch, in the order they arrived. A lone transaction goes
// out at once, so nothing waits for company; under load one write carries many messages, which
// turns a hop to the blocking pool (or a system call) per message into one per write. Every
// transaction is answered with the result of the write that carried it, and only once that
// write has completed; when the write failed for some of its messages only, the transactions
// those came from fail, each with an error naming its own messages.

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "morva/internal/component/output/interface.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/xsync/wait.h"
#include "pkg/xsync/weighted.h"

namespace morva::impl::io {

class Coalescer final : public component::output::Streamed,
                        public std::enable_shared_from_this<Coalescer> {
 public:
  // The most messages gathered (waiting and being written) at a time; the upstream waits when
  // they are all taken.
  static constexpr size_t kDefaultMaxMessages = 1024;

  // child writes one batch at a time (an async writer with one write in flight); it receives
  // the gathered batches. Nothing starts before Consume.
  static std::shared_ptr<Coalescer> New(component::output::StreamedPtr child,
                                        size_t max_messages = kDefaultMaxMessages);

  component::ConnectionStatuses ConnectionStatus() const override {
    return child_->ConnectionStatus();
  }
  vt::core::Error Consume(component::TransactionQueuePtr queue) override;
  void TriggerCloseNow() override { sig_.TriggerHardStop(); }
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  explicit Coalescer(size_t max_messages) : room_(static_cast<int64_t>(max_messages)) {}
  static vt::core::Task<void> Loop(std::shared_ptr<Coalescer> self);
  // Writes what has gathered, group after group, until nothing waits.
  static vt::core::Task<void> Flush(std::shared_ptr<Coalescer> self, vt::core::Context now);

  component::output::StreamedPtr child_;
  component::TransactionQueuePtr in_;
  component::TransactionQueuePtr out_ = std::make_shared<component::TransactionQueue>(0);
  std::atomic<bool> started_{false};
  shutdown::Signaller sig_;
  // One unit per transaction gathered and not yet answered.
  vt::xsync::WeightedSemaphore room_;
  vt::xsync::WaitGroup flushing_wg_;
  std::mutex mu_;
  std::vector<message::Transaction> pending_;  // guarded by mu_
  bool flushing_ = false;                      // guarded by mu_: a Flush task runs
};

}  // namespace morva::impl::io
