/*
 * Fills a component registry with the factories of this package's inputs, outputs, processors,
 * buffers, caches and the like. RegisterPure calls one helper per family and stops at the first
 * error. Helpers that take the plug-in Environment wrap a runtime component so that the plug-in
 * API accepts it; those defined here that take the bundle Environment add factories straight to
 * its registries and read the raw plug-in configuration themselves. No component is built during
 * registration. The factories run later, so they capture copies of specs and constructors rather
 * than references into the helpers' local tables.
 */
#include "morva/internal/impl/pure/register.h"

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "morva/internal/component/output/config.h"
#include "morva/internal/impl/pure/buffer_memory.h"
#include "morva/internal/impl/pure/buffer_system_window.h"
#include "morva/internal/impl/pure/cache_levels.h"
#include "morva/internal/impl/pure/cache_lru.h"
#include "morva/internal/impl/pure/cache_memory.h"
#include "morva/internal/impl/pure/input_broker.h"
#include "morva/internal/impl/pure/input_generate.h"
#include "morva/internal/impl/pure/input_inproc.h"
#include "morva/internal/impl/pure/input_read_until.h"
#include "morva/internal/impl/pure/input_sequence.h"
#include "morva/internal/impl/pure/none.h"
#include "morva/internal/impl/pure/output_broker.h"
#include "morva/internal/impl/pure/output_cache.h"
#include "morva/internal/impl/pure/output_drop_on.h"
#include "morva/internal/impl/pure/output_fallback.h"
#include "morva/internal/impl/pure/output_inproc.h"
#include "morva/internal/impl/pure/output_reject.h"
#include "morva/internal/impl/pure/output_retry.h"
#include "morva/internal/impl/pure/output_switch.h"
#include "morva/internal/impl/pure/output_sync_response.h"
#include "morva/internal/impl/pure/processor_cache.h"
#include "morva/internal/impl/pure/processor_cached.h"
#include "morva/internal/impl/pure/processor_mapping.h"
#include "morva/internal/impl/pure/processor_sync_response.h"
#include "morva/internal/impl/pure/processor_wait.h"
#include "morva/internal/impl/pure/ratelimit_local.h"
#include "morva/public/service/buffer.h"
#include "morva/public/service/interop.h"
#include "morva/public/service/interpolated.h"
#include "morva/public/tarquish/executor.h"
// Routing, control flow, workflows, batch shaping and retry.
#include "morva/internal/impl/pure/processor_branch.h"
#include "morva/internal/impl/pure/processor_control.h"
#include "morva/internal/impl/pure/processor_group_by.h"
#include "morva/internal/impl/pure/processor_parallel.h"
#include "morva/internal/impl/pure/processor_retry.h"
#include "morva/internal/impl/pure/processor_shaping.h"
#include "morva/internal/impl/pure/processor_switch.h"
#include "morva/internal/impl/pure/processor_workflow.h"
// Compression and archives.
#include "morva/internal/impl/pure/algorithms.h"
#include "morva/internal/impl/pure/extended/zstd.h"
#include "morva/internal/impl/pure/processor_archive.h"
#include "morva/internal/impl/pure/processor_compress.h"
#include "morva/internal/impl/pure/processor_decompress.h"
#include "morva/internal/impl/pure/processor_unarchive.h"
// Parsing and queries.
#include "morva/internal/impl/pure/processor_grok.h"
#include "morva/internal/impl/pure/processor_jmespath.h"
#include "morva/internal/impl/pure/processor_jq.h"
#include "morva/internal/impl/pure/processor_json_schema.h"
#include "morva/internal/impl/pure/processor_parse_log.h"

namespace morva::impl::pure {

namespace {

using bundle::NewManagementPtr;
using bundle::PipelineConstructors;
using pub::service::BatchInput;
using pub::service::BatchOutputWithPolicy;
using pub::service::BatchProcessor;
using pub::service::InternalConfig;
using pub::service::InternalManagement;
using pub::service::ParsedConfig;
using pub::service::Resources;
using pub::service::SpecOf;
using vt::core::Error;
using vt::core::Result;

// The factory goes from plug-in types to runtime types and back: InternalConfig and
// InternalManagement open the two handles, NewGenerateInput builds the runtime input, and
// UnwrapInternalInput turns it into the BatchInput the registry expects. A constructor error
// leaves through VT_ASSIGN_OR_RETURN before anything is wrapped.
Error RegisterGenerate(pub::service::Environment& env) {
  return env.RegisterBatchInput(
      "generate", SpecOf(GenerateInputSpec()),
      [](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<BatchInput>> {
        const NewManagementPtr& mgr = InternalManagement(res);
        VT_ASSIGN_OR_RETURN(component::input::StreamedPtr in,
                            NewGenerateInput(InternalConfig(conf), mgr, *mgr->TarquEnvironment(),
                                             vt::core::SystemClock()));
        return pub::service::UnwrapInternalInput(std::move(in));
      });
}

// `mapping` and `mutation` read their mapping as a plug-in's mapping field and run the runtime's
// executor behind it.
Error RegisterMappings(pub::service::Environment& env) {
  using Ctor = std::shared_ptr<component::processor::AutoObservedBatched> (*)(
      std::shared_ptr<const tarquish::mapping::Executor>, log::ModularPtr);
  // One row per processor. The two differ in name, spec and the function that turns an executor
  // into a processor, so a single factory body serves both.
  struct Entry {
    const char* name;
    docs::ComponentSpec spec;
    Ctor ctor;
  };
  const Entry entries[] = {
      {"mapping", MappingProcessorSpec(), newMapping},
      {"mutation", MutationProcessorSpec(), newMutation},
  };
  for (const Entry& e : entries) {
    // Name and constructor are copied out of the row because the factory below is called after
    // this function has returned, when the entries array no longer exists.
    std::string name = e.name;
    Ctor ctor = e.ctor;
    VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
        name, SpecOf(e.spec),
        [name, ctor](const ParsedConfig& conf,
                     Resources res) -> Result<std::shared_ptr<BatchProcessor>> {
          // The empty path reads the mapping from the component's own value and not from a named
          // field, as in a configuration of the form mapping: 'root.id = 1'. A mapping that does
          // not parse ends the build here.
          VT_ASSIGN_OR_RETURN(std::shared_ptr<pub::tarquish::Executor> exec,
                              pub::service::FieldTarquish(conf, {}));
          // The public executor hands out its inner one inside a std::any. The cast names the
          // exact type held there; if XUnwrapper returned anything else, any_cast would throw
          // std::bad_any_cast instead of giving an Error, so the two types must change together.
          std::shared_ptr<const tarquish::mapping::Executor> inner =
              std::any_cast<pub::tarquish::executorUnwrapper>(exec->XUnwrapper()).Unwrap();
          const NewManagementPtr& mgr = InternalManagement(res);
          // The constructor yields a batch processor that still needs its observing wrapper. The
          // wrapper is given the registered name, and its result is then turned into the plug-in
          // API's type.
          return pub::service::UnwrapInternalBatchProcessor(
              component::processor::NewAutoObservedBatchedProcessor(
                  name, ctor(std::move(inner), mgr->Logger()), mgr));
        }));
  }
  return Error();
}

// Unlike the mapping pair, this processor reads its mapping inside its own constructor, which gets
// the framework's parsed configuration and the management's mapping environment. No public
// executor is involved, so there is nothing to unwrap.
Error RegisterTarquish(pub::service::Environment& env) {
  return env.RegisterBatchProcessor(
      "tarquish", SpecOf(TarquishProcessorSpec()),
      [](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<BatchProcessor>> {
        const NewManagementPtr& mgr = InternalManagement(res);
        VT_ASSIGN_OR_RETURN(
            component::processor::V1Ptr p,
            NewTarquishProcessor(InternalConfig(conf), mgr, *mgr->TarquEnvironment()));
        return pub::service::UnwrapInternalBatchProcessor(std::move(p));
      });
}

// The runtime output as it is: its own writer sets its writes in flight, so the policy and max
// in flight returned here play no part.
Result<BatchOutputWithPolicy> AsBatchOutput(Result<component::output::StreamedPtr> out) {
  // Taking a whole Result lets callers pass a constructor call straight in. The error has to leave
  // first, since the pointer is moved out of the Result just below and exists only on success.
  if (!out.ok()) return out.error();
  BatchOutputWithPolicy o;
  o.output = pub::service::UnwrapInternalOutput(std::move(*out));
  return o;
}

// Both factories pass the constructor's Result through AsBatchOutput, so a failed build becomes
// the factory's own error. If `reject` cannot be registered, `drop` is not attempted.
Error RegisterRejectAndDrop(pub::service::Environment& env) {
  VT_RETURN_IF_ERROR(env.RegisterBatchOutput(
      "reject", SpecOf(RejectOutputSpec()),
      [](const ParsedConfig& conf, Resources res) -> Result<BatchOutputWithPolicy> {
        const NewManagementPtr& mgr = InternalManagement(res);
        return AsBatchOutput(NewRejectOutput(InternalConfig(conf), mgr, *mgr->TarquEnvironment()));
      }));
  VT_RETURN_IF_ERROR(env.RegisterBatchOutput(
      "drop", SpecOf(DropOutputSpec()),
      [](const ParsedConfig& conf, Resources res) -> Result<BatchOutputWithPolicy> {
        return AsBatchOutput(NewDropOutput(InternalConfig(conf), InternalManagement(res)));
      }));
  return Error();
}

// The whole configuration is the child output's, read as written.
Error RegisterRejectErrored(bundle::Environment& env) {
  // This one goes into the output registry directly because its factory needs the raw
  // configuration and the pipeline constructors, which the plug-in factories here do not receive.
  return env.outputs->Add(
      [](const component::output::Config& conf, NewManagementPtr mgr,
         PipelineConstructors pipelines) -> Result<component::output::StreamedPtr> {
        // The plug-in value is itself an output configuration: for {"reject_errored":{"drop":{}}}
        // it is {"drop":{}}, so the child is a `drop` output. It is resolved in the management's
        // environment, where the child's type has to be registered.
        VT_ASSIGN_OR_RETURN(component::output::Config child,
                            component::output::FromAny(*mgr->Environment(), conf.Plugin));
        // The child is built before the broker that takes ownership of it. The processors listed
        // beside `reject_errored` are attached around the broker, not around the child.
        VT_ASSIGN_OR_RETURN(component::output::StreamedPtr out, mgr->NewOutput(child));
        return WithOutputProcessors(newRejectErroredBroker(std::move(out), mgr), conf, mgr,
                                    std::move(pipelines));
      },
      RejectErroredOutputSpec());
}

// Streams decide on the `none` buffer themselves and never build it: its constructor only fails.
Error RegisterNone(pub::service::Environment& env) {
  // Registration is still needed although building fails: it makes `none` a known buffer type
  // whose configuration can be read. The factory takes just the error out of the Result, so a
  // caller that does try to build it gets that error.
  VT_RETURN_IF_ERROR(
      env.RegisterBatchBuffer("none", SpecOf(NoneBufferSpec()),
                              [](const ParsedConfig& conf,
                                 Resources) -> Result<std::shared_ptr<pub::service::BatchBuffer>> {
                                return NewNoneBuffer(InternalConfig(conf)).error();
                              }));
  // The exporter and the tracer provider share the name `none` with the buffer; each is registered
  // through the call for its own kind. Unlike the buffer, these two do get built. The logger
  // offered to the exporter is ignored.
  VT_RETURN_IF_ERROR(env.RegisterMetricsExporter(
      "none", SpecOf(NoneMetricsSpec()),
      [](const ParsedConfig& conf,
         pub::service::Logger) -> Result<std::shared_ptr<pub::service::MetricsExporter>> {
        return NewNoneMetrics(InternalConfig(conf));
      }));
  return env.RegisterOtelTracerProvider(
      "none", SpecOf(NoneTracerSpec()),
      [](const ParsedConfig& conf) -> Result<tracing::ProviderPtr> {
        return NewNoneTracer(InternalConfig(conf));
      });
}

// Routing, control flow, workflows, batch shaping and retry: processors that build children
// through the management, registered in this order.
Error RegisterFlowProcessors(bundle::Environment& env) {
  using Ctor = Result<component::processor::V1Ptr> (*)(const docs::ParsedConfig&, NewManagementPtr);
  // Each row pairs a spec with a plain function pointer, so a constructor added here must have
  // exactly the Ctor signature. No name column is needed, because the spec is passed to the
  // registry along with the factory.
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
    // The factory needs the spec again on each build to parse the configuration, so it keeps its
    // own copy; the table is gone by then.
    docs::ComponentSpec spec = entry.first;
    Ctor ctor = entry.second;
    // The first failure ends the loop. Processors added before it stay in the registry, as nothing
    // here takes them out again, which is why a failed registration leaves an environment that is
    // only partly filled.
    VT_RETURN_IF_ERROR(env.processors->Add(
        [spec, ctor](const component::processor::Config& conf,
                     NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
          // Parsing against the spec's fields happens at build time, so a value that does not fit
          // them comes back as the build error and the constructor is not called.
          VT_ASSIGN_OR_RETURN(docs::ParsedConfig pc,
                              docs::ParseComponentConfig(spec.Config, conf.Plugin));
          return ctor(pc, mgr);
        },
        spec));
  }
  return Error();
}

// The composing components: outputs that fan out, route, fall back, retry and drop; inputs that
// merge and read until a condition; in-process pipes, resources and synchronous responses.
using OutputCtor = Result<component::output::StreamedPtr> (*)(const docs::ParsedConfig&,
                                                              const NewManagementPtr&);
using InputCtor = Result<component::input::StreamedPtr> (*)(const docs::ParsedConfig&,
                                                            const NewManagementPtr&);

// Adapts a constructor that knows nothing of listed processors to the output registry. The parsed
// configuration is a local of the factory and is passed by reference, so a constructor must copy
// what it needs and not keep the reference. The constructor's Result goes to WithOutputProcessors
// unopened, errors included.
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

// The input counterpart of AddComposedOutput, with the same rule that the parsed configuration
// does not outlive the call. The input registry's factory has no pipeline constructors, so none
// are passed on.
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
  // The field is taken as a raw value and then resolved as an output configuration, so the child
  // may be any output type registered in the management's environment. A failure to read the field
  // or to resolve it is returned before anything is built.
  VT_ASSIGN_OR_RETURN(value::Value child, pc.FieldAny({"output"}));
  VT_ASSIGN_OR_RETURN(component::output::Config oc,
                      component::output::FromAny(*mgr->Environment(), child));
  // The child is built under a path that names its place: for type "retry" the added segments are
  // retry and output. The type passed in should therefore match the component that owns the child.
  return mgr->IntoPath({type, "output"})->NewOutput(oc);
}

// Registers the outputs, then the inputs, then one processor. The constructors are lambdas without
// captures, since OutputCtor and InputCtor are plain function pointers; a lambda that captured
// something would not convert. Those using VT_ASSIGN_OR_RETURN spell out their return type because
// they return both errors and pointers.
Error RegisterCompositions(bundle::Environment& env) {
  const std::pair<docs::ComponentSpec, OutputCtor> outputs[] = {
      {BrokerOutputSpec(),
       [](const docs::ParsedConfig& pc, const NewManagementPtr& mgr) {
         return brokerOutputFromParsed(pc, mgr);
       }},
      {FallbackOutputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::output::StreamedPtr> {
         // The empty path means that the component's own value is the list of child outputs, with
         // no field name around it. All of them are built before the broker, so one bad child
         // fails the whole output.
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
         // The child comes first and is then handed over by move, so the retry output becomes its
         // owner. If the child cannot be built, its error is returned and no retry output is made.
         VT_ASSIGN_OR_RETURN(component::output::StreamedPtr child, ChildOutput(pc, mgr, "retry"));
         return retryOutputFromConfig(pc, mgr, std::move(child));
       }},
      {DropOnOutputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::output::StreamedPtr> {
         // As with retry, the child is built under its own path and moved into the writer. The
         // writer's constructor can fail as well, and its error is returned in the same way.
         VT_ASSIGN_OR_RETURN(component::output::StreamedPtr child, ChildOutput(pc, mgr, "drop_on"));
         VT_ASSIGN_OR_RETURN(std::shared_ptr<dropOnWriter> d,
                             newDropOnWriter(pc, std::move(child), mgr->Logger()));
         return component::output::StreamedPtr(d);
       }},
      {InprocOutputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::output::StreamedPtr> {
         // The whole value is a string: a configured value of "foo" gives the id "foo". After that
         // nothing can fail here, since newInprocOutput returns a pointer and not a Result.
         VT_ASSIGN_OR_RETURN(std::string id, pc.FieldString({}));
         return component::output::StreamedPtr(newInprocOutput(std::move(id), mgr));
       }},
      {ResourceOutputSpec(),
       [](const docs::ParsedConfig& pc,
          const NewManagementPtr& mgr) -> Result<component::output::StreamedPtr> {
         // The value is again a bare string, here the name of the resource. Unlike the in-process
         // pipe, this constructor returns a Result, so an error from it ends the build.
         VT_ASSIGN_OR_RETURN(std::string name, pc.FieldString({}));
         VT_ASSIGN_OR_RETURN(std::shared_ptr<resourceOutput> o,
                             newResourceOutput(std::move(name), mgr));
         return component::output::StreamedPtr(o);
       }},
      {SyncResponseOutputSpec(),
       [](const docs::ParsedConfig&, const NewManagementPtr& mgr)
           -> Result<component::output::StreamedPtr> { return NewSyncResponseOutput(mgr); }},
  };
  // The table may be dropped after this loop because AddComposedOutput takes the spec by value and
  // copies the function pointer. A component whose constructor ignores its configuration still has
  // it parsed there.
  for (const auto& entry : outputs) {
    VT_RETURN_IF_ERROR(AddComposedOutput(env, entry.first, entry.second));
  }
  // The same scheme for inputs. The broker, batching, read-until and sequence constructors do
  // their own reading of the configuration, while the last two rows take a bare string as their
  // value.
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
  // This processor has no constructor that takes a configuration, so it gets its own factory
  // instead of a table row. The spec is held in a local for two uses: the factory's captured copy
  // and the registration itself.
  docs::ComponentSpec proc = SyncResponseProcessorSpec();
  return env.processors->Add(
      [proc](const component::processor::Config& conf,
             NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
        // The parsed result is thrown away; the call is there so that a configuration that does
        // not fit the spec is refused instead of being ignored.
        VT_RETURN_IF_ERROR(docs::ParseComponentConfig(proc.Config, conf.Plugin).error());
        return component::processor::V1Ptr(std::make_shared<syncResponseProc>(mgr->Logger()));
      },
      proc);
}

// A processor whose constructor builds the framework processor from the framework's parsed
// configuration and management, run as it is.
using FrameworkCtor = std::function<Result<component::processor::V1Ptr>(const docs::ParsedConfig&,
                                                                        const NewManagementPtr&)>;
// Bridges a framework constructor to the plug-in registry under the spec's own name. FrameworkCtor
// is a std::function, so callers may pass functions whose parameters merely convert from those
// listed. The factory captures it by value and can therefore be called long after the caller's
// table is gone.
Error RegisterFramework(pub::service::Environment& env, const docs::ComponentSpec& spec,
                        FrameworkCtor ctor) {
  return env.RegisterBatchProcessor(
      spec.Name, SpecOf(spec),
      [ctor](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p,
                            ctor(InternalConfig(conf), InternalManagement(res)));
        return pub::service::UnwrapInternalBatchProcessor(std::move(p));
      });
}

// Compression and archives: the seven base algorithms first, then the processors, whose
// documentation lists the table as it stands, and `zstd` last.
Error RegisterCompressionAndArchives(pub::service::Environment& env) {
  using Ctor = Result<component::processor::V1Ptr> (*)(const docs::ParsedConfig&,
                                                       component::ObservabilityPtr);
  // This has to come before the table below, whose initialiser calls the spec functions at once;
  // with the order reversed their documentation would be written without these algorithms. The
  // call takes no environment, so it is repeated for each environment that RegisterPure fills and
  // must tolerate that.
  RegisterBaseAlgorithms();
  const std::pair<docs::ComponentSpec, Ctor> procs[] = {
      {CompressProcessorSpec(), NewCompressProcessor},
      {DecompressProcessorSpec(), NewDecompressProcessor},
      {UnarchiveProcessorSpec(), NewUnarchiveProcessor},
  };
  for (const auto& entry : procs) {
    // These constructors want an ObservabilityPtr while FrameworkCtor supplies a management
    // pointer. The std::function converts one to the other on each call.
    VT_RETURN_IF_ERROR(RegisterFramework(env, entry.first, entry.second));
  }
  VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
      "archive", SpecOf(ArchiveProcessorSpec()),
      [](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<BatchProcessor>> {
        VT_ASSIGN_OR_RETURN(component::processor::V1Ptr p,
                            NewArchiveProcessor(InternalConfig(conf), InternalManagement(res)));
        return pub::service::UnwrapInternalBatchProcessor(std::move(p));
      }));
  // The specs above are already built, so `zstd` does not appear in the algorithm lists they
  // carry. Moving this call up would change the documentation. Like the base algorithms, it takes
  // no environment.
  extended::RegisterZstd();
  return Error();
}

// State kept in memory: the caches and the local rate limit, on the system clock.
Error RegisterState(pub::service::Environment& env) {
  using pub::service::Cache;
  // Entries are timed by the system clock passed in here, which is the place to substitute another
  // clock. The concrete pointer is moved into a pointer to the Cache interface, so ownership
  // passes on without a second reference.
  VT_RETURN_IF_ERROR(env.RegisterCache(
      "memory", SpecOf(MemoryCacheSpec()),
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<Cache>> {
        VT_ASSIGN_OR_RETURN(std::shared_ptr<memoryCache> c,
                            NewMemCacheFromConfig(InternalConfig(conf), vt::core::SystemClock()));
        return std::shared_ptr<Cache>(std::move(c));
      }));
  // No clock is passed, in contrast to `memory` and `ttlru`.
  VT_RETURN_IF_ERROR(
      env.RegisterCache("lru", SpecOf(LRUCacheSpec()),
                        [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<Cache>> {
                          return lruMemCacheFromConfig(InternalConfig(conf));
                        }));
  VT_RETURN_IF_ERROR(env.RegisterCache(
      "ttlru", SpecOf(TTLRUCacheSpec()),
      [](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<Cache>> {
        return ttlruMemCacheFromConfig(InternalConfig(conf),
                                       res.GetLogger().With({"component", "ttlru"}),
                                       vt::core::SystemClock());
      }));
  // The configuration is ignored. The label is put into the logger's fields, so that log lines of
  // several `noop` caches can be told apart.
  VT_RETURN_IF_ERROR(env.RegisterCache(
      "noop", SpecOf(NoopCacheSpec()),
      [](const ParsedConfig&, Resources res) -> Result<std::shared_ptr<Cache>> {
        return NewNoopCache(res.GetLogger().With({"cache", "noop", "label", res.Label()}));
      }));
  VT_RETURN_IF_ERROR(env.RegisterCache(
      "multilevel", SpecOf(MultilevelCacheSpec()),
      [](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<Cache>> {
        // The component's value is itself a list of strings, the labels of the caches that make up
        // the levels, without a field name around it.
        VT_ASSIGN_OR_RETURN(std::vector<std::string> levels,
                            InternalConfig(conf).FieldStringList({}));
        // Caches built from the same resources share one multilevelChains object, kept under this
        // key. A fresh one is made for each call and is simply released when the key already holds
        // one; `first` is the object to use in either case.
        std::shared_ptr<void> shared =
            res.GetOrSetGeneric("multilevel_cache_chains", std::make_shared<multilevelChains>())
                .first;
        // The provider is kept by the cache after this factory has returned, so it holds its own
        // copy of the resources handle; a reference to the parameter would dangle. Levels are
        // reached through it by label.
        cacheProvider provider = [res](vt::core::Context ctx, std::string label,
                                       pub::service::CacheAccessFn fn) {
          return res.AccessCache(std::move(ctx), std::move(label), std::move(fn));
        };
        // The stored object has lost its type, and static_pointer_cast checks nothing. The key
        // above must therefore hold a multilevelChains and no other type, or this cast yields a
        // pointer to the wrong object.
        return newMultilevelCache(std::move(levels), std::move(provider), res.GetLogger(),
                                  res.Label(), std::static_pointer_cast<multilevelChains>(shared));
      }));
  using ProcCtor =
      Result<component::processor::V1Ptr> (*)(const docs::ParsedConfig&, NewManagementPtr);
  // The row carries the name next to the spec, and it is this name that the processor is
  // registered under.
  struct Proc {
    const char* name;
    docs::ComponentSpec spec;
    ProcCtor ctor;
  };
  const Proc procs[] = {
      {"cache", CacheProcessorSpec(), NewCacheProcessor},
      {"cached", CachedProcessorSpec(), NewCachedProcessor},
      {"dedupe", DedupeProcessorSpec(), NewDedupeProcessor},
      {"rate_limit", RateLimitProcessorSpec(),
       [](const docs::ParsedConfig& c, NewManagementPtr m) {
         return NewRateLimitProcessor(c, std::move(m));
       }},
      {"sleep", SleepProcessorSpec(),
       [](const docs::ParsedConfig& c, NewManagementPtr m) {
         return NewSleepProcessor(c, std::move(m));
       }},
  };
  for (const Proc& p : procs) {
    // Only the function pointer is needed later. It is copied out because a reference to the row
    // would point into an array that ends with this function.
    ProcCtor ctor = p.ctor;
    VT_RETURN_IF_ERROR(env.RegisterBatchProcessor(
        p.name, SpecOf(p.spec),
        [ctor](const ParsedConfig& conf, Resources res) -> Result<std::shared_ptr<BatchProcessor>> {
          VT_ASSIGN_OR_RETURN(component::processor::V1Ptr proc,
                              ctor(InternalConfig(conf), InternalManagement(res)));
          return pub::service::UnwrapInternalBatchProcessor(std::move(proc));
        }));
  }
  // The name `cache` is used twice, for this output and for the processor above; each is
  // registered with its own kind, so they do not collide.
  VT_RETURN_IF_ERROR(env.RegisterBatchOutput(
      "cache", SpecOf(CacheOutputSpec()),
      [](const ParsedConfig& conf, Resources res) -> Result<BatchOutputWithPolicy> {
        return AsBatchOutput(NewCacheOutput(InternalConfig(conf), InternalManagement(res)));
      }));
  // The limiter measures its periods on the system clock, and a configuration error is returned
  // before the pointer is converted to the RateLimit interface.
  return env.RegisterRateLimit(
      "local", SpecOf(LocalRateLimitSpec()),
      [](const ParsedConfig& conf, Resources) -> Result<std::shared_ptr<pub::service::RateLimit>> {
        VT_ASSIGN_OR_RETURN(
            std::shared_ptr<localRatelimit> r,
            NewLocalRatelimitFromConfig(InternalConfig(conf), vt::core::SystemClock()));
        return std::shared_ptr<pub::service::RateLimit>(std::move(r));
      });
}

// Parsing and queries: per-message processors over the framework management.
Error RegisterParsing(pub::service::Environment& env) {
  // The second column is a std::function, so plain functions and lambdas can stand side by side.
  // The log parser's constructor takes a clock as a third argument, which its lambda binds to the
  // system clock to fit the two-argument form.
  const std::pair<docs::ComponentSpec, FrameworkCtor> procs[] = {
      {GrokProcessorSpec(), NewGrokProcessor},
      {JSONSchemaProcessorSpec(), NewJSONSchemaProcessor},
      {JMESPathProcessorSpec(), NewJMESPathProcessor},
      {JQProcessorSpec(), [](const docs::ParsedConfig& conf,
                             const NewManagementPtr& mgr) { return NewJQProcessor(conf, mgr); }},
      {ParseLogProcessorSpec(),
       [](const docs::ParsedConfig& conf, const NewManagementPtr& mgr) {
         return NewParseLogProcessor(conf, mgr, vt::core::SystemClock());
       }},
  };
  // RegisterFramework copies the constructor into its factory, so nothing refers to the table
  // after the loop.
  for (const auto& entry : procs) {
    VT_RETURN_IF_ERROR(RegisterFramework(env, entry.first, entry.second));
  }
  return Error();
}

}  // namespace

// The two kinds of helper end up in the same registry, because `plugins` is a view made over
// `env`. An error returned part way leaves the earlier families registered.
Error RegisterPure(bundle::Environment& env) {
  pub::service::Environment plugins = pub::service::EnvironmentOver(env);
  VT_RETURN_IF_ERROR(RegisterGenerate(plugins));
  VT_RETURN_IF_ERROR(RegisterMappings(plugins));
  VT_RETURN_IF_ERROR(RegisterTarquish(plugins));
  VT_RETURN_IF_ERROR(RegisterRejectAndDrop(plugins));
  VT_RETURN_IF_ERROR(RegisterRejectErrored(env));
  VT_RETURN_IF_ERROR(RegisterNone(plugins));
  VT_RETURN_IF_ERROR(RegisterFlowProcessors(env));
  VT_RETURN_IF_ERROR(RegisterCompositions(env));
  VT_RETURN_IF_ERROR(RegisterCompressionAndArchives(plugins));
  // state kept in memory
  VT_RETURN_IF_ERROR(RegisterState(plugins));
  VT_RETURN_IF_ERROR(RegisterParsing(plugins));
  VT_RETURN_IF_ERROR(RegisterMemoryBuffer(env));
  return RegisterSystemWindowBuffer(env);
}

// Goes down to the registry behind the plug-in environment and runs the overload above, which
// makes its own plug-in view over it. Both entry points therefore register the same components in
// the same order.
Error RegisterPure(pub::service::Environment& env) {
  return RegisterPure(pub::service::InternalRegistry(env));
}

}  // namespace morva::impl::pure
