#pragma once

// Processors: the batch processor every processor is run as, the processing pipeline layer, and
// the single-message and batch shapes the runtime observes automatically.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "morva/internal/component/input/interface.h"

namespace morva::component::processor {

// What StartBatch gives: the result when the processor finished at once, else the task that
// finishes it.
struct BatchStart {
  std::optional<vt::core::Result<std::vector<message::Batch>>> done;
  vt::core::Task<vt::core::Result<std::vector<message::Batch>>> task;
};

class V1 {
 public:
  virtual ~V1() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  // No batches: dropped and acknowledged as done. An error fails the whole call; failures of
  // single messages are marked on the messages.
  virtual vt::core::Task<vt::core::Result<std::vector<message::Batch>>> ProcessBatch(
      vt::core::Context ctx, message::Batch batch) = 0;
  // Starts ProcessBatch on the calling thread: a processor that can finish without waiting gives
  // its result at once, without a coroutine frame; any other gives the task to await. The caller
  // must have the stack a processor needs (ProcessorThreads::CallerHasStack).
  virtual BatchStart StartBatch(const vt::core::Context& ctx, message::Batch batch) {
    return BatchStart{std::nullopt, ProcessBatch(ctx, std::move(batch))};
  }
};
using V1Ptr = std::shared_ptr<V1>;

// A processing layer between two queues; it stops when its input queue closes, then closes its
// own.
class Pipeline {
 public:
  virtual ~Pipeline() = default;
  virtual vt::core::Error Consume(TransactionQueuePtr queue) = 0;
  virtual TransactionQueuePtr TransactionChan() = 0;
  virtual void TriggerCloseNow() = 0;
  virtual vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) = 0;
};
using PipelinePtr = std::shared_ptr<Pipeline>;

// A new processing pipeline; outputs that run processors of their own get a list of these.
using PipelineConstructorFunc = std::function<vt::core::Result<PipelinePtr>()>;

class AutoObserved {
 public:
  virtual ~AutoObserved() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Result<std::vector<message::Part>>> Process(
      vt::core::Context ctx, message::Part part) = 0;
};

// What an auto-observed batch processor is given beside its batch (spans, error marking).
class BatchProcContext;

class AutoObservedBatched {
 public:
  virtual ~AutoObservedBatched() = default;
  virtual vt::core::Task<vt::core::Error> Close(vt::core::Context ctx) = 0;
  virtual vt::core::Task<vt::core::Result<std::vector<message::Batch>>> ProcessBatch(
      BatchProcContext& ctx, message::Batch batch) = 0;
  // ProcessBatch's result when the processor can give it on the calling thread without waiting;
  // otherwise nullopt, with the batch untouched, and ProcessBatch is called instead.
  virtual std::optional<vt::core::Result<std::vector<message::Batch>>> ProcessBatchNow(
      BatchProcContext& ctx, message::Batch& batch) {
    (void)ctx;
    (void)batch;
    return std::nullopt;
  }
};

}  // namespace morva::component::processor
