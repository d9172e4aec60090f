/*
 * Puts a pipeline in front of an output so that the pair is itself an output, whose close is
 * complete when the inner output's is.
 */
#include "morva/internal/component/output/with_pipeline.h"

namespace morva::component::output {

namespace {

vt::core::Task<void> CloseAfter(processor::PipelinePtr pipe, StreamedPtr out) {
  (void)co_await pipe->WaitForClose(vt::core::Context());
  out->TriggerCloseNow();
}

}  // namespace

void WithPipeline::TriggerCloseNow() {
  pipe_->TriggerCloseNow();
  // The wait runs as a task because this call cannot block; the task shares both pointers, so it
  // does not need the wrapper.
  vt::core::Executor::Default().Spawn(CloseAfter(pipe_, out_));
}

vt::core::Task<vt::core::Error> WithPipeline::WaitForClose(vt::core::Context ctx) {
  co_return co_await out_->WaitForClose(std::move(ctx));
}

vt::core::Result<std::shared_ptr<WithPipeline>> WrapWithPipeline(
    StreamedPtr out, const processor::PipelineConstructorFunc& ctor) {
  vt::core::Result<processor::PipelinePtr> pipe = ctor();
  if (!pipe.ok()) return pipe.error();
  VT_RETURN_IF_ERROR(out->Consume((*pipe)->TransactionChan()));
  return std::make_shared<WithPipeline>(std::move(out), std::move(*pipe));
}

vt::core::Result<StreamedPtr> WrapWithPipelines(
    StreamedPtr out, const std::vector<processor::PipelineConstructorFunc>& ctors) {
  // Last constructor first, since each wrap goes in front: {A, B} gives A, then B, then out.
  for (auto it = ctors.rbegin(); it != ctors.rend(); ++it) {
    vt::core::Result<std::shared_ptr<WithPipeline>> w = WrapWithPipeline(std::move(out), *it);
    if (!w.ok()) return w.error();
    out = std::move(*w);
  }
  return out;
}

}  // namespace morva::component::output
