/*
 * Chains pipelines behind an input: each wrap consumes the queue of the layer before it and
 * becomes the layer the next one reads.
 */
#include "morva/internal/component/input/with_pipeline.h"

namespace morva::component::input {

vt::core::Result<std::shared_ptr<WithPipeline>> WrapWithPipeline(
    StreamedPtr in, const processor::PipelineConstructorFunc& ctor) {
  vt::core::Result<processor::PipelinePtr> pipe = ctor();
  if (!pipe.ok()) return pipe.error();
  if (vt::core::Error err = (*pipe)->Consume(in->TransactionChan())) return err;
  return std::make_shared<WithPipeline>(std::move(in), std::move(*pipe));
}

vt::core::Result<StreamedPtr> WrapWithPipelines(
    StreamedPtr in, const std::vector<processor::PipelineConstructorFunc>& ctors) {
  for (const processor::PipelineConstructorFunc& c : ctors) {
    // Leaves in empty until the new wrapper is assigned back to it, so nothing in between may use
    // it.
    vt::core::Result<std::shared_ptr<WithPipeline>> w = WrapWithPipeline(std::move(in), c);
    if (!w.ok()) return w.error();
    in = std::move(*w);
  }
  return in;
}

}  // namespace morva::component::input
