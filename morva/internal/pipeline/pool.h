#pragma once

// The multi-thread processing layer: single-thread layers over the same processor instances, all
// taking from one input queue and sending into one output queue, in the order the threads finish
// them.

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "morva/internal/component/processor/interface.h"
#include "morva/internal/log/modular.h"
#include "morva/internal/shutdown/signaller.h"
#include "pkg/xsync/weighted.h"

namespace morva::pipeline {

class Pool final : public component::processor::Pipeline,
                   public std::enable_shared_from_this<Pool> {
 public:
  // threads <= 0: one per usable CPU (NumVCPU). Never fails.
  static std::shared_ptr<Pool> New(int threads, log::ModularPtr log,
                                   std::vector<component::processor::V1Ptr> procs);

  vt::core::Error Consume(component::TransactionQueuePtr in) override;
  component::TransactionQueuePtr TransactionChan() override { return messagesOut_; }
  void TriggerCloseNow() override;
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

  size_t Workers() const { return workers_.size(); }

 private:
  Pool() = default;
  static vt::core::Task<void> Loop(std::shared_ptr<Pool> self, component::TransactionQueuePtr in);
  // A worker saw the input's end; the last of them announces it.
  void WorkerEnded();

  std::vector<component::processor::PipelinePtr> workers_;
  std::vector<component::processor::V1Ptr> procs_;  // shared by every worker
  // Workers that may still use the processors; the last one closes them.
  std::shared_ptr<std::atomic<int64_t>> users_ = std::make_shared<std::atomic<int64_t>>(0);
  log::ModularPtr log_;
  std::mutex mu_;
  component::TransactionQueuePtr messagesIn_;  // guarded by mu_
  component::TransactionQueuePtr messagesOut_ = std::make_shared<component::TransactionQueue>(0);
  shutdown::Signaller shutSig_;
  // Workers that have not yet seen the input's end (a worker that failed to start counts as
  // having seen it).
  std::atomic<int64_t> ended_workers_{0};
};

inline std::shared_ptr<Pool> NewPool(int threads, log::ModularPtr log,
                                     std::vector<component::processor::V1Ptr> procs) {
  return Pool::New(threads, std::move(log), std::move(procs));
}

}  // namespace morva::pipeline
