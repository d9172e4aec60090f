/*
 * Turns an input's own processor list into one pipeline constructor placed ahead of the given
 * ones, so that, wrapped in list order, the input's processors run first.
 */
#include "morva/internal/component/input/processors/append.h"

#include <utility>

#include "morva/internal/pipeline/config.h"
#include "morva/internal/pipeline/processor.h"

namespace morva::component::input::processors {

bundle::PipelineConstructors AppendFromConfig(const Config& conf, bundle::NewManagementPtr mgr,
                                              bundle::PipelineConstructors pipelines) {
  if (conf.Processors.empty()) return pipelines;
  std::vector<processor::Config> confs = conf.Processors;
  // Holds its own copy of the configs, since the constructor may be called after conf is gone, and
  // more than once.
  processor::PipelineConstructorFunc ctor = [confs,
                                             mgr]() -> vt::core::Result<processor::PipelinePtr> {
    VT_ASSIGN_OR_RETURN(std::vector<processor::V1Ptr> procs,
                        pipeline::BuildProcessors(confs, mgr, true));
    return processor::PipelinePtr(pipeline::NewProcessor(std::move(procs)));
  };
  bundle::PipelineConstructors out;
  out.reserve(pipelines.size() + 1);
  out.push_back(std::move(ctor));
  for (auto& p : pipelines) out.push_back(std::move(p));
  return out;
}

}  // namespace morva::component::input::processors
