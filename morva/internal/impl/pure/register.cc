#include "morva/internal/impl/pure/register.h"

#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/input/processors/append.h"
#include "morva/internal/component/input/with_pipeline.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/output/processors/append.h"
#include "morva/internal/component/output/with_pipeline.h"
#include "morva/internal/impl/pure/input_generate.h"
#include "morva/internal/impl/pure/none.h"
#include "morva/internal/impl/pure/output_reject.h"
#include "morva/internal/impl/pure/processor_mapping.h"
// Routing, control flow, workflows, batch shaping and retry.
#include "morva/internal/impl/pure/processor_branch.h"
#include "morva/internal/impl/pure/processor_control.h"
#include "morva/internal/impl/pure/processor_group_by.h"
#include "morva/internal/impl/pure/processor_parallel.h"
#include "morva/internal/impl/pure/processor_retry.h"
#include "morva/internal/impl/pure/processor_shaping.h"
#include "morva/internal/impl/pure/processor_switch.h"
#include "morva/internal/impl/pure/processor_workflow.h"

namespace morva::impl::pure {

namespace {

using bundle::NewManagementPtr;
using bundle::PipelineConstructors;
using vt::core::Error;
using vt::core::Result;

Error RegisterInputs(bundle::Environment& env) {
  return env.inputs->Add(
      [](const component::input::Config& conf,
         NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(GenerateInputSpec().Config, conf.Plugin));
        return WithInputProcessors(
            NewGenerateInput(pc, mgr, *mgr->TarquEnvironment(), vt::core::SystemClock()), conf,
            mgr);
      },
      GenerateInputSpec());
}

Error RegisterProcessors(bundle::Environment& env) {
  using Ctor = Result<component::processor::V1Ptr> (*)(
      const docs::ParsedConfig&, component::ObservabilityPtr, const tarquish::Environment&);
  const std::pair<docs::ComponentSpec, Ctor> procs[] = {
      {MappingProcessorSpec(), NewMappingProcessor},
      {MutationProcessorSpec(), NewMutationProcessor},
      {TarquishProcessorSpec(), NewTarquishProcessor},
  };
  for (const auto& entry : procs) {
    docs::ComponentSpec spec = entry.first;
    Ctor ctor = entry.second;
    VT_RETURN_IF_ERROR(env.processors->Add(
        [spec, ctor](const component::processor::Config& conf,
                     NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
          VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                              docs::ParseComponentConfig(spec.Config, conf.Plugin));
          return ctor(pc, mgr, *mgr->TarquEnvironment());
        },
        spec));
  }
  return Error();
}

Error RegisterOutputs(bundle::Environment& env) {
  VT_RETURN_IF_ERROR(env.outputs->Add(
      [](const component::output::Config& conf, NewManagementPtr mgr,
         PipelineConstructors pipelines) -> Result<component::output::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(RejectOutputSpec().Config, conf.Plugin));
        return WithOutputProcessors(NewRejectOutput(pc, mgr, *mgr->TarquEnvironment()), conf, mgr,
                                    std::move(pipelines));
      },
      RejectOutputSpec()));
  VT_RETURN_IF_ERROR(env.outputs->Add(
      [](const component::output::Config& conf, NewManagementPtr mgr,
         PipelineConstructors pipelines) -> Result<component::output::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(DropOutputSpec().Config, conf.Plugin));
        return WithOutputProcessors(NewDropOutput(pc, mgr), conf, mgr, std::move(pipelines));
      },
      DropOutputSpec()));
  return env.outputs->Add(
      [](const component::output::Config& conf, NewManagementPtr mgr,
         PipelineConstructors pipelines) -> Result<component::output::StreamedPtr> {
        // The whole configuration is the child output's.
        VT_ASSIGN_OR_RETURN(component::output::Config child,
                            component::output::FromAny(*mgr->Environment(), conf.Plugin));
        VT_ASSIGN_OR_RETURN(component::output::StreamedPtr out, mgr->NewOutput(child));
        return WithOutputProcessors(newRejectErroredBroker(std::move(out), mgr), conf, mgr,
                                    std::move(pipelines));
      },
      RejectErroredOutputSpec());
}

Error RegisterNone(bundle::Environment& env) {
  VT_RETURN_IF_ERROR(env.buffers->Add(
      [](const component::buffer::Config& conf,
         NewManagementPtr) -> Result<component::buffer::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(NoneBufferSpec().Config, conf.Plugin));
        return NewNoneBuffer(pc).error();
      },
      NoneBufferSpec()));
  VT_RETURN_IF_ERROR(env.metrics->Add(
      [](const component::metrics::Config&,
         NewManagementPtr) -> Result<component::metrics::TypePtr> {
        return NewNoneMetrics(docs::ParsedConfig(value::Value::MakeObject()));
      },
      NoneMetricsSpec()));
  return env.tracers->Add(
      [](const component::tracer::Config& conf, NewManagementPtr) -> Result<tracing::ProviderPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(NoneTracerSpec().Config, conf.Plugin));
        return NewNoneTracer(pc);
      },
      NoneTracerSpec());
}

// Routing, control flow, workflows, batch shaping and retry: processors that build children
// through the management, registered in this order.
Error RegisterFlowProcessors(bundle::Environment& env) {
  using Ctor = Result<component::processor::V1Ptr> (*)(const docs::ParsedConfig&, NewManagementPtr);
  const std::pair<docs::ComponentSpec, Ctor> procs[] = {
      {SwitchProcessorSpec(), NewSwitchProcessor},
      {ProcessorsProcessorSpec(), NewProcessorsProcessor},
      {TryProcessorSpec(), NewTryProcessor},
      {CatchProcessorSpec(), NewCatchProcessor},
      {ForEachProcessorSpec(), NewForEachProcessor},
      {WhileProcessorSpec(), NewWhileProcessor},
      {BranchProcessorSpec(), NewBranchProcessor},
      {WorkflowProcessorSpec(), NewWorkflowProcessor},
      {ParallelProcessorSpec(), NewParallelProcessor},
      {ResourceProcessorSpec(), NewResourceProcessor},
      {NoopProcessorSpec(), NewNoopProcessor},
      {RetryProcessorSpec(), NewRetryProcessor},
      {GroupByProcessorSpec(), NewGroupByProcessor},
      {GroupByValueProcessorSpec(), NewGroupByValueProcessor},
      {SplitProcessorSpec(), NewSplitProcessor},
      {SelectPartsProcessorSpec(), NewSelectPartsProcessor},
      {InsertPartProcessorSpec(), NewInsertPartProcessor},
      {BoundsCheckProcessorSpec(), NewBoundsCheckProcessor},
  };
  for (const auto& entry : procs) {
    docs::ComponentSpec spec = entry.first;
    Ctor ctor = entry.second;
    VT_RETURN_IF_ERROR(env.processors->Add(
        [spec, ctor](const component::processor::Config& conf,
                     NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
          VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                              docs::ParseComponentConfig(spec.Config, conf.Plugin));
          return ctor(pc, mgr);
        },
        spec));
  }
  return Error();
}

}  // namespace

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
  if (pipelines.empty()) return out;
  return component::output::WrapWithPipelines(*out, pipelines);
}

Error RegisterPure(bundle::Environment& env) {
  VT_RETURN_IF_ERROR(RegisterInputs(env));
  VT_RETURN_IF_ERROR(RegisterProcessors(env));
  VT_RETURN_IF_ERROR(RegisterOutputs(env));
  VT_RETURN_IF_ERROR(RegisterNone(env));
  return RegisterFlowProcessors(env);
}

}  // namespace morva::impl::pure
