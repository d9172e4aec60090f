/*
 * Turns public plug-in constructors into framework constructors and adds them to the component
 * sets of the environment held by impl_. The plug-in's constructor is called from inside the
 * lambda passed to Add, once for each run of that lambda. Such a run goes from ExtractConfig to
 * the plug-in's constructor and then, unless the plug-in wraps a runtime component, to an adapter
 * giving it the runtime's interface; inputs and outputs are finally wrapped in their configured
 * processors. A failing step returns its error at once, so later steps may rely on the earlier
 * ones.
 */
#include "morva/public/service/environment.h"

#include <memory>
#include <string>
#include <utility>

#include "morva/internal/batch/policy/policy.h"
#include "morva/internal/component/buffer/stream.h"
#include "morva/internal/component/input/async_reader.h"
#include "morva/internal/component/output/async_writer.h"
#include "morva/internal/component/output/batcher/batcher.h"
#include "morva/internal/component/output/not_batched.h"
#include "morva/internal/component/processor/auto_observed.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/impl/pure/with_processors.h"
#include "morva/internal/value/coerce.h"
#include "morva/internal/yaml/value.h"
#include "morva/public/service/adapters_impl.h"
#include "morva/public/service/impl.h"
#include "pkg/core/sprintf.h"

namespace morva::pub::service {

namespace {

using bundle::NewManagementPtr;
using vt::core::Error;
using vt::core::Result;

// The component's own section parsed against its declared fields, with a handle one level below
// the component's name. An absent section takes the declared default, or an empty object when
// the component has fields.
Result<ParsedConfig> ExtractConfig(const NewManagementPtr& mgr, const docs::ComponentSpec& spec,
                                   const std::string& name, const value::Value& section) {
  // A null handle is allowed and is carried on as null in the parsed configuration;
  // FieldBatchPolicy and ReadTLSBlock test for it and fall back to process-wide defaults. The
  // plug-in's constructor gets its resources on the unscoped handle instead, not on this one.
  NewManagementPtr scoped = mgr ? mgr->IntoPath({name}) : nullptr;
  value::Value v = section;
  if (v.is_null()) {
    if (spec.Config.Default) {
      // Cloned because the spec lives on in the registered lambda and serves later constructions
      // too, so the declared default must stay as it was declared.
      v = value::IClone(*spec.Config.Default);
    } else if (!spec.Config.Children.empty()) {
      // Makes a missing section parse like one written as an empty object. With neither a default
      // nor fields, the null value is passed on unchanged.
      v = value::Value::MakeObject();
    }
  }
  std::pair<docs::ParsedConfig, Error> pc = docs::ParsedConfigFromAny(spec.Config, v);
  if (pc.second) return pc.second;
  return WrapParsed(std::move(pc.first), std::move(scoped));
}

// Names a copy, so the caller's ConfigSpec stays untouched and can be registered again: one spec
// registered as "a" and then as "b" gives two specs that differ only in Name.
docs::ComponentSpec SpecFor(const ConfigSpec& spec, const std::string& name) {
  docs::ComponentSpec s = spec.impl()->spec;
  s.Name = name;
  return s;
}

// A metrics section's own settings as a generic value: none, a value, or a YAML node.
value::Value PluginValue(const std::any& plugin) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing, so the two
  // kinds can be tried in turn. Anything else, an empty any included, ends as a null value, which
  // ExtractConfig treats as an absent section.
  if (const auto* v = std::any_cast<value::Value>(&plugin)) return *v;
  if (const auto* n = std::any_cast<yaml::NodePtr>(&plugin)) return yaml::NodeValue(*n);
  return value::Value();
}

Error BadMaxInFlight(int n) { return vt::core::Errorf("invalid maxInFlight parameter: %v", n); }

}  // namespace

// The lambda captures spec, name and constructor by value because it is used after this call has
// returned. Add receives the same named spec that the lambda parses against, so the two cannot
// disagree. The other Register methods follow this pattern.
Error Environment::RegisterInput(const std::string& name, const ConfigSpec& spec,
                                 InputConstructor ctor) {
  docs::ComponentSpec s = SpecFor(spec, name);
  return impl_->env->inputs->Add(
      [s, name, ctor](const component::input::Config& conf,
                      NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(ParsedConfig pc, ExtractConfig(mgr, s, name, conf.Plugin));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<Input> in, ctor(pc, WrapResources(mgr)));
        component::input::StreamedPtr r =
            component::input::AsyncReader::New(conf.Type, NewReaderAdapter(std::move(in)), mgr);
        // The processors come last, around the finished reader, and are taken from conf rather
        // than from the plug-in's own section.
        return impl::pure::WithInputProcessors(std::move(r), conf, mgr);
      },
      s);
}

Error Environment::RegisterBatchInput(const std::string& name, const ConfigSpec& spec,
                                      BatchInputConstructor ctor) {
  docs::ComponentSpec s = SpecFor(spec, name);
  return impl_->env->inputs->Add(
      [s, name, ctor](const component::input::Config& conf,
                      NewManagementPtr mgr) -> Result<component::input::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(ParsedConfig pc, ExtractConfig(mgr, s, name, conf.Plugin));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<BatchInput> in, ctor(pc, WrapResources(mgr)));
        component::input::StreamedPtr r;
        // An input that merely carries a runtime input is taken apart rather than adapted, which
        // avoids a second reader around it. Unwrap is untyped and the cast unchecked, so a
        // non-null result must point to an UnwrappedInput. The stream pointer is copied into r
        // because u goes out of scope with the if statement.
        if (std::shared_ptr<void> u = in->Unwrap()) {
          r = static_cast<UnwrappedInput*>(u.get())->in;
        } else {
          r = component::input::AsyncReader::New(conf.Type, NewBatchReaderAdapter(std::move(in)),
                                                 mgr);
        }
        return impl::pure::WithInputProcessors(std::move(r), conf, mgr);
      },
      s);
}

Error Environment::RegisterOutput(const std::string& name, const ConfigSpec& spec,
                                  OutputConstructor ctor) {
  docs::ComponentSpec s = SpecFor(spec, name);
  return impl_->env->outputs->Add(
      [s, name, ctor](
          const component::output::Config& conf, NewManagementPtr mgr,
          bundle::PipelineConstructors pipelines) -> Result<component::output::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(ParsedConfig pc, ExtractConfig(mgr, s, name, conf.Plugin));
        VT_ASSIGN_OR_RETURN(OutputWithMaxInFlight o, ctor(pc, WrapResources(mgr)));
        // OutputWithMaxInFlight starts at 0, so a constructor that never sets the limit fails
        // here; 1 is the smallest value accepted. The check comes before the output is moved into
        // a writer.
        if (o.maxInFlight <= 0) return BadMaxInFlight(o.maxInFlight);
        // Layers are built from the inside out: adapter, async writer, OnlySinglePayloads and then
        // the configured processors.
        component::output::StreamedPtr w =
            component::output::OnlySinglePayloads(component::output::NewAsyncWriter(
                conf.Type, o.maxInFlight, NewWriterAdapter(std::move(o.output)), mgr));
        return impl::pure::WithOutputProcessors(std::move(w), conf, mgr, std::move(pipelines));
      },
      s);
}

Error Environment::RegisterBatchOutput(const std::string& name, const ConfigSpec& spec,
                                       BatchOutputConstructor ctor) {
  docs::ComponentSpec s = SpecFor(spec, name);
  return impl_->env->outputs->Add(
      [s, name, ctor](
          const component::output::Config& conf, NewManagementPtr mgr,
          bundle::PipelineConstructors pipelines) -> Result<component::output::StreamedPtr> {
        VT_ASSIGN_OR_RETURN(ParsedConfig pc, ExtractConfig(mgr, s, name, conf.Plugin));
        VT_ASSIGN_OR_RETURN(BatchOutputWithPolicy o, ctor(pc, WrapResources(mgr)));
        // A wrapped runtime output returns before limit and policy are looked at, so neither has
        // an effect on it and even a maxInFlight of 0 passes. A non-null Unwrap must point to an
        // UnwrappedOutput.
        if (std::shared_ptr<void> u = o.output->Unwrap()) {
          return impl::pure::WithOutputProcessors(static_cast<UnwrappedOutput*>(u.get())->out, conf,
                                                  mgr, std::move(pipelines));
        }
        if (o.maxInFlight <= 0) return BadMaxInFlight(o.maxInFlight);
        // The policy's processors are built before the writer takes the output, so a policy
        // that fails leaves no writer behind.
        VT_ASSIGN_OR_RETURN(RuntimePolicy rp,
                            ToRuntimePolicy(o.policy, mgr->IntoPath({"batching"}), mgr));
        // The adapter takes over o.output here, so nothing below may use it.
        component::output::StreamedPtr w = component::output::NewAsyncWriter(
            conf.Type, o.maxInFlight, NewBatchWriterAdapter(std::move(o.output)), mgr);
        // The next call gives rp.deps away, so the processor pointers are copied first. If the
        // batcher cannot be built, this copy is what still reaches the processors, and
        // AbandonProcessors gets it; on success it is simply dropped.
        std::vector<component::processor::V1Ptr> procs = rp.deps.processors;
        Result<component::output::StreamedPtr> batched =
            component::output::batcher::NewFromConfig(rp.conf, std::move(w), std::move(rp.deps));
        if (!batched.ok()) {
          AbandonProcessors(std::move(procs));
          return batched.error();
        }
        // The batcher encloses the writer, and the output's own processors enclose the batcher.
        // They are separate from the policy's processors, which were handed to the batcher itself.
        return impl::pure::WithOutputProcessors(std::move(*batched), conf, mgr,
                                                std::move(pipelines));
      },
      s);
}

Error Environment::RegisterProcessor(const std::string& name, const ConfigSpec& spec,
                                     ProcessorConstructor ctor) {
  docs::ComponentSpec s = SpecFor(spec, name);
  return impl_->env->processors->Add(
      [s, name, ctor](const component::processor::Config& conf,
                      NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
        VT_ASSIGN_OR_RETURN(ParsedConfig pc, ExtractConfig(mgr, s, name, conf.Plugin));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<Processor> p, ctor(pc, WrapResources(mgr)));
        // Processors are the end of the chain: unlike inputs and outputs, the result is not
        // wrapped in further configured processors.
        return component::processor::NewAutoObservedProcessor(
            conf.Type, NewProcessorAdapter(std::move(p)), mgr);
      },
      s);
}

Error Environment::RegisterBatchProcessor(const std::string& name, const ConfigSpec& spec,
                                          BatchProcessorConstructor ctor) {
  docs::ComponentSpec s = SpecFor(spec, name);
  return impl_->env->processors->Add(
      [s, name, ctor](const component::processor::Config& conf,
                      NewManagementPtr mgr) -> Result<component::processor::V1Ptr> {
        VT_ASSIGN_OR_RETURN(ParsedConfig pc, ExtractConfig(mgr, s, name, conf.Plugin));
        VT_ASSIGN_OR_RETURN(std::shared_ptr<BatchProcessor> p, ctor(pc, WrapResources(mgr)));
        // A wrapped runtime processor is returned as it is, without the adapter. A non-null Unwrap
        // must point to an UnwrappedProcessor, as the cast is unchecked.
        if (std::shared_ptr<void> u = p->Unwrap()) {
          return static_cast<UnwrappedProcessor*>(u.get())->proc;
        }
        return NewBatchProcessorAdapter(conf.Type, std::move(p), mgr);
      },
      s);
}

namespace {

// Registers a kind whose plug-in is only adapted: the framework constructor extracts the
// configuration, calls the plug-in's constructor with the component's resources and hands the
// configuration record, the plug-in and the handle to adapt.
template <class Component, class Config, class Set, class Ctor, class Adapt>
Error RegisterAdapted(Set& set, const std::string& name, const ConfigSpec& spec, Ctor ctor,
                      Adapt adapt) {
  // Callers must name Component and Config, which appear only inside the lambda and cannot be
  // deduced; Set, Ctor and Adapt follow from the arguments. A kind that has to unwrap its plug-in,
  // check a limit or call its constructor with something other than resources needs a lambda of
  // its own instead.
  docs::ComponentSpec s = SpecFor(spec, name);
  return set.Add(
      [s, name, ctor, adapt](const Config& conf, NewManagementPtr mgr) -> Result<Component> {
        VT_ASSIGN_OR_RETURN(ParsedConfig pc, ExtractConfig(mgr, s, name, conf.Plugin));
        VT_ASSIGN_OR_RETURN(auto plugin, ctor(pc, WrapResources(mgr)));
        // Reached only when both the configuration and the plug-in's constructor succeeded; adapt
        // takes over the plug-in pointer.
        return adapt(conf, std::move(plugin), mgr);
      },
      s);
}

}  // namespace

Error Environment::RegisterBatchBuffer(const std::string& name, const ConfigSpec& spec,
                                       BatchBufferConstructor ctor) {
  return RegisterAdapted<component::buffer::StreamedPtr, component::buffer::Config>(
      *impl_->env->buffers, name, spec, std::move(ctor),
      [](const component::buffer::Config& conf, std::shared_ptr<BatchBuffer> b,
         const NewManagementPtr& mgr) -> component::buffer::StreamedPtr {
        // Two layers: the adapter around the plug-in, then the stream that runs it. The stream
        // needs the type and the handle, which the adapt functions for caches, rate limits and
        // scanners ignore.
        return component::buffer::NewStream(conf.Type, NewAirGapBatchBuffer(std::move(b)), mgr);
      });
}

Error Environment::RegisterCache(const std::string& name, const ConfigSpec& spec,
                                 CacheConstructor ctor) {
  return RegisterAdapted<component::cache::V1Ptr, component::cache::Config>(
      *impl_->env->caches, name, spec, std::move(ctor),
      [](const component::cache::Config&, std::shared_ptr<Cache> c, const NewManagementPtr&) {
        return NewAirGapCache(std::move(c));
      });
}

Error Environment::RegisterRateLimit(const std::string& name, const ConfigSpec& spec,
                                     RateLimitConstructor ctor) {
  return RegisterAdapted<component::ratelimit::V1Ptr, component::ratelimit::Config>(
      *impl_->env->rateLimits, name, spec, std::move(ctor),
      [](const component::ratelimit::Config&, std::shared_ptr<RateLimit> r,
         const NewManagementPtr&) { return NewAirGapRateLimit(std::move(r)); });
}

Error Environment::RegisterBatchScannerCreator(const std::string& name, const ConfigSpec& spec,
                                               BatchScannerCreatorConstructor ctor) {
  return RegisterAdapted<component::scanner::CreatorPtr, component::scanner::Config>(
      *impl_->env->scanners, name, spec, std::move(ctor),
      [](const component::scanner::Config&, std::shared_ptr<BatchScannerCreator> c,
         const NewManagementPtr&) { return NewAirGapBatchScannerCreator(std::move(c)); });
}

Error Environment::RegisterMetricsExporter(const std::string& name, const ConfigSpec& spec,
                                           MetricsExporterConstructor ctor) {
  docs::ComponentSpec s = SpecFor(spec, name);
  return impl_->env->metrics->Add(
      [s, name, ctor](const component::metrics::Config& conf,
                      NewManagementPtr mgr) -> Result<component::metrics::TypePtr> {
        VT_ASSIGN_OR_RETURN(ParsedConfig pc, ExtractConfig(mgr, s, name, PluginValue(conf.Plugin)));
        // The constructor takes a logger in place of resources, so RegisterAdapted does not fit.
        // Without a handle, WrapLogger is given a null logger.
        VT_ASSIGN_OR_RETURN(std::shared_ptr<MetricsExporter> e,
                            ctor(pc, WrapLogger(mgr ? mgr->Logger() : nullptr)));
        return NewAirGapMetrics(std::move(e));
      },
      s);
}

Error Environment::RegisterOtelTracerProvider(const std::string& name, const ConfigSpec& spec,
                                              OtelTracerProviderConstructor ctor) {
  docs::ComponentSpec s = SpecFor(spec, name);
  return impl_->env->tracers->Add(
      [s, name, ctor](const component::tracer::Config& conf,
                      NewManagementPtr mgr) -> Result<tracing::ProviderPtr> {
        VT_ASSIGN_OR_RETURN(ParsedConfig pc, ExtractConfig(mgr, s, name, conf.Plugin));
        // The constructor sees the configuration alone, and its result, provider or error, is
        // returned with no adapter in between.
        return ctor(pc);
      },
      s);
}

bool BatchPolicy::IsNoop() const {
  // Count 1 with all else empty is a no-op, since a batch of one is just the message; Count 2 is
  // not. Period and Check are tested as text only, so a Period of "0s" already counts as batching.
  // A null processors pointer and an empty list mean the same.
  return ByteSize <= 0 && Count <= 1 && Check.empty() && Period.empty() &&
         (!processors || processors->confs.empty());
}

EnvironmentPtr Environment::Clone() const {
  auto impl = std::make_shared<Impl>();
  // Copying the pointer instead would leave both environments registering into the same sets.
  impl->env = impl_->env->Clone();
  return std::make_shared<Environment>(std::move(impl));
}

// The static is built on the first call, exactly once even with several threads, so registrations
// running during static initialisation can use it whatever their order. It holds the bundle's
// environment itself rather than a Clone, so what is registered here is found by code that asks
// the bundle directly.
const EnvironmentPtr& GlobalEnvironment() {
  static const EnvironmentPtr env = [] {
    auto impl = std::make_shared<Environment::Impl>();
    impl->env = bundle::GlobalEnvironment();
    return std::make_shared<Environment>(std::move(impl));
  }();
  return env;
}

}  // namespace morva::pub::service
