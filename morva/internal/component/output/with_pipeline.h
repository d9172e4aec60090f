#pragma once

// Processing pipelines in front of an output: the pipeline consumes the output's incoming queue
// and the output consumes the pipeline's.

#include <vector>

#include "morva/internal/component/output/interface.h"
#include "morva/internal/component/processor/interface.h"

namespace morva::component::output {

class WithPipeline final : public Streamed {
 public:
  WithPipeline(StreamedPtr out, processor::PipelinePtr pipe)
      : out_(std::move(out)), pipe_(std::move(pipe)) {}

  ConnectionStatuses ConnectionStatus() const override { return out_->ConnectionStatus(); }
  vt::core::Error Consume(TransactionQueuePtr queue) override { return pipe_->Consume(queue); }
  // Stops the pipeline first and the output only once the pipeline has stopped.
  void TriggerCloseNow() override;
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) override;

 private:
  StreamedPtr out_;
  processor::PipelinePtr pipe_;
};

// Builds the pipeline and makes out consume what it sends; the constructor's or Consume's error
// otherwise.
vt::core::Result<std::shared_ptr<WithPipeline>> WrapWithPipeline(
    StreamedPtr out, const processor::PipelineConstructorFunc& ctor);

// Messages pass the pipelines in the order of the constructors, then out; the first error ends it.
vt::core::Result<StreamedPtr> WrapWithPipelines(
    StreamedPtr out, const std::vector<processor::PipelineConstructorFunc>& ctors);

}  // namespace morva::component::output
