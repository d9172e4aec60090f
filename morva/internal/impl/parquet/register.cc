/*
 * Registers the parquet components with the bundle environment: three batch processors and one
 * input. The processors go through the public plugin interface, with AddProcessor bridging their
 * internal constructors, while the input is added to the environment's inputs directly and parses
 * its own plugin config before it is built.
 */
#include <utility>

#include "morva/internal/impl/parquet/processors.h"
#include "morva/internal/impl/pure/with_processors.h"
#include "morva/public/service/interop.h"

namespace morva::impl::parquet {

using vt::core::Error;
using vt::core::Result;

namespace {

using ProcCtor = Result<component::processor::V1Ptr> (*)(const docs::ParsedConfig&,
                                                         const bundle::NewManagementPtr&);

// `ctor` is a plain function pointer captured by value, so the registered lambda stays usable once
// this call has returned.
Error AddProcessor(pub::service::Environment& plugins, const docs::ComponentSpec& spec,
                   ProcCtor ctor) {
  return plugins.RegisterBatchProcessor(
      spec.Name, pub::service::SpecOf(spec),
      [ctor](const pub::service::ParsedConfig& conf,
             pub::service::Resources res) -> Result<std::shared_ptr<pub::service::BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(
            component::processor::V1Ptr p,
            ctor(pub::service::InternalConfig(conf), pub::service::InternalManagement(res)));
        return pub::service::UnwrapInternalBatchProcessor(std::move(p));
      });
}

}  // namespace

Error RegisterParquet(bundle::Environment& env) {
  pub::service::Environment plugins = pub::service::EnvironmentOver(env);
  VT_RETURN_IF_ERROR(AddProcessor(plugins, EncodeProcessorSpec(), NewEncodeProcessor));
  VT_RETURN_IF_ERROR(AddProcessor(plugins, DecodeProcessorSpec(), NewDecodeProcessor));
  VT_RETURN_IF_ERROR(AddProcessor(plugins, DeprecatedProcessorSpec(), NewDeprecatedProcessor));
  // The lambda below keeps its own copy of the spec, because it needs `in.Config` to parse configs
  // after this function has returned.
  docs::ComponentSpec in = InputSpec();
  return env.inputs->Add(
      [in](const component::input::Config& conf,
           bundle::NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(in.Config, conf.Plugin));
        return pure::WithInputProcessors(NewInput(pc, mgr), conf, mgr);
      },
      in);
}

}  // namespace morva::impl::parquet
