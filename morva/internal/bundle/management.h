#pragma once

// The runtime's component registry and the management handle every component constructor
// receives.
//
// A constructor registered here is called as
//
//   Result<Component> ctor(const Config& conf, NewManagementPtr mgr [, pipelines])
//
// with the kind's configuration record (its `Plugin` holds the component's own fields) and a
// shared handle it may keep for the component's whole life. The handle is already scoped to the
// component: its label and path name it in logs and metrics, and it is an Observability, so it
// can be passed on as is to the runtime's layers. Outputs also get the constructors of the
// processing pipelines that run in front of them.
//
// A constructor returns the component in the form the runtime runs it: inputs and outputs as
// streamed layers (an async reader or writer over the connector, with the component's own
// pipelines attached), processors as V1 (the auto-observed wrapper for the single-message and
// batch shapes), buffers as the buffer layer. Caches and rate limits are returned bare: the
// manager adds their standard metrics. Metrics constructors return the exporter back end, which
// the stream wraps in its namespaced view.
//
// | set        | Config                    | Component                   |
// |------------|---------------------------|-----------------------------|
// | buffers    | component::buffer::Config | component::buffer::StreamedPtr |
// | caches     | component::cache::Config  | component::cache::V1Ptr     |
// | inputs     | component::input::Config  | component::input::StreamedPtr |
// | outputs    | component::output::Config | component::output::StreamedPtr (+ pipelines) |
// | processors | component::processor::Config | component::processor::V1Ptr |
// | rateLimits | component::ratelimit::Config | component::ratelimit::V1Ptr |
// | metrics    | component::metrics::Config | component::metrics::TypePtr (the exporter) |
// | tracers    | component::tracer::Config | tracing::ProviderPtr        |
// | scanners   | component::scanner::Config | component::scanner::CreatorPtr |

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morva/internal/bundle/environment.h"
#include "morva/internal/component/buffer/config.h"
#include "morva/internal/component/buffer/interface.h"
#include "morva/internal/component/cache/config.h"
#include "morva/internal/component/cache/interface.h"
#include "morva/internal/component/component.h"
#include "morva/internal/component/input/config.h"
#include "morva/internal/component/input/interface.h"
#include "morva/internal/component/metrics/config.h"
#include "morva/internal/component/output/config.h"
#include "morva/internal/component/output/interface.h"
#include "morva/internal/component/processor/config.h"
#include "morva/internal/component/processor/interface.h"
#include "morva/internal/component/ratelimit/config.h"
#include "morva/internal/component/ratelimit/interface.h"
#include "morva/internal/component/scanner/config.h"
#include "morva/internal/component/scanner/interface.h"
#include "morva/internal/component/tracer/config.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/xhttp/address_guard.h"
#include "pkg/xhttp/server.h"

namespace morva::tarquish {
class Environment;
}
namespace morva::ifs {
class FS;
}

namespace morva::bundle {

class NewManagement;
using NewManagementPtr = std::shared_ptr<const NewManagement>;

using PipelineConstructors = std::vector<component::processor::PipelineConstructorFunc>;

using BufferSet =
    BasicComponentSet<NewManagementPtr, component::buffer::Config, component::buffer::StreamedPtr>;
using CacheSet =
    BasicComponentSet<NewManagementPtr, component::cache::Config, component::cache::V1Ptr>;
using InputSet =
    BasicComponentSet<NewManagementPtr, component::input::Config, component::input::StreamedPtr>;
using OutputSet = BasicComponentSet<NewManagementPtr, component::output::Config,
                                    component::output::StreamedPtr, PipelineConstructors>;
using ProcessorSet =
    BasicComponentSet<NewManagementPtr, component::processor::Config, component::processor::V1Ptr>;
using RateLimitSet =
    BasicComponentSet<NewManagementPtr, component::ratelimit::Config, component::ratelimit::V1Ptr>;
using MetricsSet =
    BasicComponentSet<NewManagementPtr, component::metrics::Config, component::metrics::TypePtr>;
using TracerSet =
    BasicComponentSet<NewManagementPtr, component::tracer::Config, tracing::ProviderPtr>;
using ScannerSet =
    BasicComponentSet<NewManagementPtr, component::scanner::Config, component::scanner::CreatorPtr>;

// The registry of the nine kinds. `Environment::New()` gives empty sets, `Clone()` a writable
// copy (tests register their own components into a clone of the global registry).
using Environment = BasicEnvironment<BufferSet, CacheSet, InputSet, OutputSet, ProcessorSet,
                                     RateLimitSet, MetricsSet, TracerSet, ScannerSet>;
using EnvironmentPtr = std::shared_ptr<Environment>;

// The process-wide registry every built-in component registers into while the process starts.
const EnvironmentPtr& GlobalEnvironment();
std::shared_ptr<CacheSet> AllCaches();
std::shared_ptr<InputSet> AllInputs();
std::shared_ptr<OutputSet> AllOutputs();
std::shared_ptr<ProcessorSet> AllProcessors();
std::shared_ptr<RateLimitSet> AllRateLimits();
std::shared_ptr<ScannerSet> AllScanners();

// Process-local values components share through the handle, keyed by text (a component picks a
// key no other will, e.g. its type and purpose). The value is whatever the caller stores.
using GenericValue = std::shared_ptr<void>;

// What Access* hands its function: the resource, for the duration of the call only (a store or
// removal of the same name waits until the function returns). The function's error is the
// result of Access*.
using CacheAccessFn = std::function<vt::core::Task<vt::core::Error>(component::cache::V1&)>;
using InputAccessFn = std::function<vt::core::Task<vt::core::Error>(component::input::Streamed&)>;
using OutputAccessFn = std::function<vt::core::Task<vt::core::Error>(component::output::Sync&)>;
using ProcessorAccessFn = std::function<vt::core::Task<vt::core::Error>(component::processor::V1&)>;
using RateLimitAccessFn = std::function<vt::core::Task<vt::core::Error>(component::ratelimit::V1&)>;

// The management handle: what a component constructor is given to observe itself, build further
// components, reach the stream's named resources and share values and queues within the process.
// Every operation may be called from any task. Handles are immutable; the scoping operations
// return new handles that share the resources, pipes and generic values of this one.
class NewManagement : public component::Observability {
 public:
  // Run fn with the named resource; ErrResourceNotFound ("unable to locate resource: %v") when
  // the name has none (also while a reserved resource is still being built).
  virtual vt::core::Task<vt::core::Error> AccessCache(vt::core::Context ctx, std::string name,
                                                      CacheAccessFn fn) const = 0;
  virtual vt::core::Task<vt::core::Error> AccessInput(vt::core::Context ctx, std::string name,
                                                      InputAccessFn fn) const = 0;
  virtual vt::core::Task<vt::core::Error> AccessOutput(vt::core::Context ctx, std::string name,
                                                       OutputAccessFn fn) const = 0;
  virtual vt::core::Task<vt::core::Error> AccessProcessor(vt::core::Context ctx, std::string name,
                                                          ProcessorAccessFn fn) const = 0;
  virtual vt::core::Task<vt::core::Error> AccessRateLimit(vt::core::Context ctx, std::string name,
                                                          RateLimitAccessFn fn) const = 0;

  // The stream's mapping environment.
  virtual std::shared_ptr<const tarquish::Environment> TarquEnvironment() const = 0;
  virtual std::string EngineVersion() const = 0;
  // The component registry.
  virtual std::shared_ptr<const bundle::Environment> Environment() const = 0;
  virtual std::shared_ptr<ifs::FS> FS() const = 0;
  // A handle for the named stream: logs get the field "stream", metrics the label "stream", and
  // endpoints are registered under "/<stream>".
  virtual NewManagementPtr ForStream(std::string stream) const = 0;

  virtual std::pair<GenericValue, bool> GetGeneric(const std::string& key) const = 0;
  // The stored value and true when the key is present; else stores v and returns it with false.
  virtual std::pair<GenericValue, bool> GetOrSetGeneric(const std::string& key,
                                                        GenericValue v) const = 0;
  // The queue registered under the name, or ErrPipeNotFound ("pipe was not found").
  virtual vt::core::Result<component::TransactionQueuePtr> GetPipe(
      const std::string& name) const = 0;
  // A handle whose component path is this one's followed by the segments; logs get the field and
  // metrics the label "path" = "root." + the dotted path.
  virtual NewManagementPtr IntoPath(std::vector<std::string> segments) const = 0;

  // Build a component of the configured type with the registry's constructor, already in the
  // form the runtime runs it (caches and rate limits measured). Inputs, processors, outputs,
  // caches and rate limits are built with a handle scoped to the configuration's label.
  virtual vt::core::Result<component::buffer::StreamedPtr> NewBuffer(
      const component::buffer::Config& conf) const = 0;
  virtual vt::core::Result<component::cache::V1Ptr> NewCache(
      const component::cache::Config& conf) const = 0;
  virtual vt::core::Result<component::input::StreamedPtr> NewInput(
      const component::input::Config& conf) const = 0;
  virtual vt::core::Result<component::output::StreamedPtr> NewOutput(
      const component::output::Config& conf, PipelineConstructors pipelines = {}) const = 0;
  virtual vt::core::Result<component::processor::V1Ptr> NewProcessor(
      const component::processor::Config& conf) const = 0;
  virtual vt::core::Result<component::ratelimit::V1Ptr> NewRateLimit(
      const component::ratelimit::Config& conf) const = 0;
  virtual vt::core::Result<component::scanner::CreatorPtr> NewScanner(
      const component::scanner::Config& conf) const = 0;

  // Whether the name is a resource of the kind (also one reserved and not built yet).
  virtual bool ProbeCache(const std::string& name) const = 0;
  virtual bool ProbeInput(const std::string& name) const = 0;
  virtual bool ProbeOutput(const std::string& name) const = 0;
  virtual bool ProbeProcessor(const std::string& name) const = 0;
  virtual bool ProbeRateLimit(const std::string& name) const = 0;

  // Serves handler at path on the stream's HTTP API (dropped when there is none).
  virtual void RegisterEndpoint(const std::string& path, const std::string& description,
                                vt::xhttp::Handler handler) const = 0;
  // The same for a route that changes what the stream runs (the dynamic endpoints): served only
  // where the API allows that (behind basic auth or on loopback); dropped where there is no such
  // API.
  virtual void RegisterPrivilegedEndpoint(const std::string& path, const std::string& description,
                                          vt::xhttp::Handler handler) const {
    (void)path;
    (void)description;
    (void)handler;
  }

  // Close and forget the named resource; ErrResourceNotFound when there is none. A failed close
  // is returned and the resource stays.
  virtual vt::core::Task<vt::core::Error> RemoveCache(vt::core::Context ctx,
                                                      std::string name) const = 0;
  virtual vt::core::Task<vt::core::Error> RemoveInput(vt::core::Context ctx,
                                                      std::string name) const = 0;
  virtual vt::core::Task<vt::core::Error> RemoveOutput(vt::core::Context ctx,
                                                       std::string name) const = 0;
  virtual vt::core::Task<vt::core::Error> RemoveProcessor(vt::core::Context ctx,
                                                          std::string name) const = 0;
  virtual vt::core::Task<vt::core::Error> RemoveRateLimit(vt::core::Context ctx,
                                                          std::string name) const = 0;

  virtual void SetGeneric(const std::string& key, GenericValue v) const = 0;
  // Registers the queue under the name, replacing an earlier one.
  virtual void SetPipe(const std::string& name, component::TransactionQueuePtr queue) const = 0;

  // Build a resource from its configuration and install it under the name, closing the one it
  // replaces first. The first failure is returned.
  virtual vt::core::Task<vt::core::Error> StoreCache(vt::core::Context ctx, std::string name,
                                                     component::cache::Config conf) const = 0;
  virtual vt::core::Task<vt::core::Error> StoreInput(vt::core::Context ctx, std::string name,
                                                     component::input::Config conf) const = 0;
  virtual vt::core::Task<vt::core::Error> StoreOutput(vt::core::Context ctx, std::string name,
                                                      component::output::Config conf) const = 0;
  virtual vt::core::Task<vt::core::Error> StoreProcessor(
      vt::core::Context ctx, std::string name, component::processor::Config conf) const = 0;
  virtual vt::core::Task<vt::core::Error> StoreRateLimit(
      vt::core::Context ctx, std::string name, component::ratelimit::Config conf) const = 0;

  // Removes the pipe only when this very queue is registered under the name.
  virtual void UnsetPipe(const std::string& name,
                         const component::TransactionQueuePtr& queue) const = 0;
  // A handle whose metrics also go to the given target.
  virtual NewManagementPtr WithAddedMetrics(component::metrics::TypePtr target) const = 0;
};

// The generic value under which a stream keeps the address guard of its clients (a
// vt::xhttp::AddressGuard), set when its configuration comes from someone other than the operator.
inline constexpr char kAddressGuardKey[] = "morva.address_guard";
// That guard, or one that lets every address through when none is set.
vt::xhttp::AddressGuard ClientAddressGuard(const NewManagement& mgr);

}  // namespace morva::bundle
