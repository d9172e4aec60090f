/*
 * Wraps an already built input or output in the pipelines made from its configuration. A failed
 * construction is returned as it came, before the configuration is looked at, and a component with
 * no pipelines to attach is returned unwrapped.
 */
#include "morva/internal/impl/pure/with_processors.h"

#include <utility>

#include "morva/internal/component/input/processors/append.h"
#include "morva/internal/component/input/with_pipeline.h"
#include "morva/internal/component/output/processors/append.h"
#include "morva/internal/component/output/with_pipeline.h"

namespace morva::impl::pure {

using bundle::NewManagementPtr;
using bundle::PipelineConstructors;
using vt::core::Result;

Result<component::input::StreamedPtr> WithInputProcessors(Result<component::input::StreamedPtr> in,
                                                          const component::input::Config& conf,
                                                          const NewManagementPtr& mgr) {
  if (!in.ok()) return in;
  PipelineConstructors own = component::input::processors::AppendFromConfig(conf, mgr);
  if (own.empty()) return in;
  return component::input::WrapWithPipelines(*in, own);
}

Result<component::output::StreamedPtr> WithOutputProcessors(
    Result<component::output::StreamedPtr> out, const component::output::Config& conf,
    const NewManagementPtr& mgr, PipelineConstructors pipelines) {
  if (!out.ok()) return out;
  pipelines = component::output::processors::AppendFromConfig(conf, mgr, std::move(pipelines));
  // Tested after appending, so the caller's pipelines count too: with two passed in and no
  // processors configured, the output is still wrapped.
  if (pipelines.empty()) return out;
  return component::output::WrapWithPipelines(*out, pipelines);
}

}  // namespace morva::impl::pure
