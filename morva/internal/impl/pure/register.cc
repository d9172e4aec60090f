#include "morva/internal/impl/pure/register.h"

#include <string>
#include <utility>
#include <vector>

#include "morva/internal/component/input/processors/append.h"
#include "morva/internal/component/input/with_pipeline.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/output/processors/append.h"
#include "morva/internal/component/output/with_pipeline.h"
#include "morva/internal/impl/pure/input_broker.h"
#include "morva/internal/impl/pure/input_generate.h"
#include "morva/internal/impl/pure/input_inproc.h"
#include "morva/internal/impl/pure/input_read_until.h"
#include "morva/internal/impl/pure/input_sequence.h"
#include "morva/internal/impl/pure/none.h"
#include "morva/internal/impl/pure/output_broker.h"
#include "morva/internal/impl/pure/output_drop_on.h"
#include "morva/internal/impl/pure/output_fallback.h"
#include "morva/internal/impl/pure/output_inproc.h"
#include "morva/internal/impl/pure/output_reject.h"
#include "morva/internal/impl/pure/output_retry.h"
#include "morva/internal/impl/pure/output_switch.h"
#include "morva/internal/impl/pure/output_sync_response.h"
#include "morva/internal/impl/pure/processor_mapping.h"
#include "morva/internal/impl/pure/processor_sync_response.h"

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

// The composing components: outputs that fan out, route, fall back, retry and drop; inputs that
// merge and read until a condition; in-process pipes, resources and synchronous responses.
using OutputCtor = Result<component::output::StreamedPtr> (*)(const docs::ParsedConfig&,
                                                              const NewManagementPtr&);
using InputCtor = Result<component::input::StreamedPtr> (*)(const docs::ParsedConfig&,
                                                            const NewManagementPtr&);

Error AddComposedOutput(bundle::Environment& env, docs::ComponentSpec spec, OutputCtor ctor) {
  return env.outputs->Add(
      [spec, ctor](const component::output::Config& conf, NewManagementPtr mgr,
                   PipelineConstructors pipelines) -> Result<component::output::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(spec.Config, conf.Plugin));
        return WithOutputProcessors(ctor(pc, mgr), conf, mgr, std::move(pipelines));
      },
      spec);
}

Error AddComposedInput(bundle::Environment& env, docs::ComponentSpec spec, InputCtor ctor) {
  return env.inputs->Add(
      [spec, ctor](const component::input::Config& conf,
                   NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                            docs::ParseComponentConfig(spec.Config, conf.Plugin));
        return WithInputProcessors(ctor(pc, mgr), conf, mgr);
      },
      spec);
}

// The child output configured under `output`.
Result<component::output::StreamedPtr> ChildOutput(const docs::ParsedConfig& pc,
                                                   const NewManagementPtr& mgr,
                                                   const std::string& type) {
  VT_ASSIGN_OR_RETURN(value::Value child, pc.FieldAny({"output"}));
  VT_ASSIGN_OR_RETURN(component::output::Config oc,
                      component::output::FromAny(*mgr->Environment(), child));
  return mgr->IntoPath({type, "output"})->NewOutput(oc);
}

Error RegisterCompositions(bundle::Environment& env) {
  const std::pair<docs::ComponentSpec, OutputCtor> outputs[] = {
      {BrokerOutputSpec(),
       [](const docs::ParsedConfig& pc, const NewManagementPtr& mgr) {
         return brokerOutputFromParsed(pc, mgr);
       }},
      {FallbackOutputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::output::StreamedPtr> {
         VT_ASSIGN_OR_RETURN(std::vector<component::output::StreamedPtr> tiers,
                             BuildOutputList(pc, {}, mgr, {"fallback"}));
         VT_ASSIGN_OR_RETURN(std::shared_ptr<fallbackBroker> f,
                             fallbackBroker::New(std::move(tiers)));
         return component::output::StreamedPtr(f);
       }},
      {SwitchOutputSpec(),
       [](const docs::ParsedConfig& pc, const NewManagementPtr& mgr) {
         return switchOutputFromParsed(pc, mgr);
       }},
      {RetryOutputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::output::StreamedPtr> {
         VT_ASSIGN_OR_RETURN(component::output::StreamedPtr child, ChildOutput(pc, mgr, "retry"));
         return retryOutputFromConfig(pc, mgr, std::move(child));
       }},
      {DropOnOutputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::output::StreamedPtr> {
         VT_ASSIGN_OR_RETURN(component::output::StreamedPtr child, ChildOutput(pc, mgr, "drop_on"));
         VT_ASSIGN_OR_RETURN(std::shared_ptr<dropOnWriter> d,
                             newDropOnWriter(pc, std::move(child), mgr->Logger()));
         return component::output::StreamedPtr(d);
       }},
      {InprocOutputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::output::StreamedPtr> {
         VT_ASSIGN_OR_RETURN(std::string id, pc.FieldString({}));
         return component::output::StreamedPtr(newInprocOutput(std::move(id), mgr));
       }},
      {ResourceOutputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::output::StreamedPtr> {
         VT_ASSIGN_OR_RETURN(std::string name, pc.FieldString({}));
         VT_ASSIGN_OR_RETURN(std::shared_ptr<resourceOutput> o,
                             newResourceOutput(std::move(name), mgr));
         return component::output::StreamedPtr(o);
       }},
      {SyncResponseOutputSpec(),
       [](const docs::ParsedConfig&, const NewManagementPtr& mgr)
           -> Result<component::output::StreamedPtr> { return NewSyncResponseOutput(mgr); }},
  };
  for (const auto& entry : outputs) {
    VT_RETURN_IF_ERROR(AddComposedOutput(env, entry.first, entry.second));
  }
  const std::pair<docs::ComponentSpec, InputCtor> inputs[] = {
      {BrokerInputSpec(),
       [](const docs::ParsedConfig& pc, const NewManagementPtr& mgr) {
         return newBrokerInputFromParsed(pc, mgr);
       }},
      {BatchedInputSpec(),
       [](const docs::ParsedConfig& pc, const NewManagementPtr& mgr) {
         return newBatchedInputFromParsed(pc, mgr);
       }},
      {ReadUntilInputSpec(),
       [](const docs::ParsedConfig& pc, const NewManagementPtr& mgr) {
         return newReadUntilInputFromParsed(pc, mgr);
       }},
      {SequenceInputSpec(),
       [](const docs::ParsedConfig& pc, const NewManagementPtr& mgr) {
         return newSequenceInputFromParsed(pc, mgr);
       }},
      {InprocInputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::input::StreamedPtr> {
         VT_ASSIGN_OR_RETURN(std::string id, pc.FieldString({}));
         return component::input::StreamedPtr(newInprocInput(std::move(id), mgr));
       }},
      {ResourceInputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::input::StreamedPtr> {
         VT_ASSIGN_OR_RETURN(std::string name, pc.FieldString({}));
         VT_ASSIGN_OR_RETURN(std::shared_ptr<resourceInput> in,
                             newResourceInput(std::move(name), mgr));
         return component::input::StreamedPtr(in);
       }},
  };
  for (const auto& entry : inputs) {
    VT_RETURN_IF_ERROR(AddComposedInput(env, entry.first, entry.second));
  }
  docs::ComponentSpec proc = SyncResponseProcessorSpec();
  return env.processors->Add(
      [proc](const component::processor::Config& conf,
             NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
        VT_RETURN_IF_ERROR(docs::ParseComponentConfig(proc.Config, conf.Plugin).error());
        return component::processor::V1Ptr(std::make_shared<syncResponseProc>(mgr->Logger()));
      },
      proc);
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
  return RegisterCompositions(env);
}

}  // namespace morva::impl::pure
