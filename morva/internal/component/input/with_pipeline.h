#pragma once

// Processing pipelines behind an input: the input's transactions pass each pipeline in turn.

#include <memory>
#include <vector>

#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/processor/interface.h"

namespace morva::component::input {

class WithPipeline final : public Streamed {
 public:
  WithPipeline(StreamedPtr in, processor::PipelinePtr pipe)
      : in_(std::move(in)), pipe_(std::move(pipe)) {}

  ConnectionStatuses ConnectionStatus() const override { return in_->ConnectionStatus(); }
  TransactionQueuePtr TransactionChan() override { return pipe_->TransactionChan(); }
  void TriggerCloseNow() override {
    in_->TriggerCloseNow();
    pipe_->TriggerCloseNow();
  }
  void TriggerStopConsuming() override { in_->TriggerStopConsuming(); }
  // The pipeline ends after the input's queue has closed.
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override {
    return pipe_->WaitForClose(std::move(ctx));
  }

 private:
  StreamedPtr in_;
  processor::PipelinePtr pipe_;
};

// Builds the pipeline and makes it consume the input; the constructor's and Consume's errors are
// returned unchanged.
vt::core::Result<std::shared_ptr<WithPipeline>> WrapWithPipeline(
    StreamedPtr in, const processor::PipelineConstructorFunc& ctor);
// The first constructor's pipeline first; none returns the input itself. The first error ends
// it, leaving what was attached running.
vt::core::Result<StreamedPtr> WrapWithPipelines(
    StreamedPtr in, const std::vector<processor::PipelineConstructorFunc>& ctors);

}  // namespace morva::component::input
