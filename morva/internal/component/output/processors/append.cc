/*
 * Turns an output's configured processors into one deferred pipeline constructor, placed after
 * those passed in; the processors are built only when that constructor runs.
 */
#include "morva/internal/component/output/processors/append.h"

#include <utility>

#include "morva/internal/pipeline/config.h"
#include "morva/internal/pipeline/processor.h"

namespace morva::component::output::processors {

bundle::PipelineConstructors AppendFromConfig(const Config& conf, bundle::NewManagementPtr mgr,
                                              bundle::PipelineConstructors pipelines) {
  if (conf.Processors.empty()) return pipelines;
  // Copied for the lambda to hold, since it may run after the caller's conf is gone.
  std::vector<processor::Config> confs = conf.Processors;
  pipelines.push_back([confs, mgr]() -> vt::core::Result<processor::PipelinePtr> {
    VT_ASSIGN_OR_RETURN(std::vector<processor::V1Ptr> procs, pipeline::BuildProcessors(confs, mgr));
    return processor::PipelinePtr(pipeline::NewProcessor(std::move(procs)));
  });
  return pipelines;
}

}  // namespace morva::component::output::processors
