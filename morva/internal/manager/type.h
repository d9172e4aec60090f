#pragma once

// The resource manager: the management handle of one stream. It scopes observability (logger,
// metrics, tracer, component path and label), builds components through the registry, keeps the
// stream's named resources (inputs, caches, processors, outputs, rate limits) and shares pipes
// and generic values within the process.
//
// Handles derived from a manager (ForStream, IntoPath, the label scope, WithAddedMetrics,
// WithMetricsMapping) are shallow copies: they share the resources, pipes, generic values,
// environments, file system, endpoint registrar and tracer, and differ only in their scope.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "morva/internal/bundle/management.h"
#include "morva/internal/manager/api_reg.h"
#include "morva/internal/manager/resource_config.h"
#include "pkg/core/clock.h"
#include "pkg/core/error.h"

namespace morva::manager {

// "unable to locate resource: %v"; its payload carries the name.
struct ResourceNotFound : vt::core::ErrorPayload {
  std::string name;
};
vt::core::Error ErrResourceNotFound(std::string_view name);
bool IsResourceNotFound(const vt::core::Error& err);

class Type;
using TypePtr = std::shared_ptr<const Type>;

// Sets one field of a manager under construction; applied in order, so a later one wins.
using Option = std::function<void(Type&)>;
Option OptSetAPIReg(std::shared_ptr<APIReg> reg);
Option OptSetEngineVersion(std::string version);
Option OptSetLogger(log::ModularPtr logger);
Option OptSetMetrics(component::metrics::NamespacedPtr stats);
Option OptSetTracer(tracing::ProviderPtr tracer);
Option OptSetEnvironment(bundle::EnvironmentPtr env);
Option OptSetTarquishEnvironment(std::shared_ptr<const tarquish::Environment> env);
Option OptSetFS(std::shared_ptr<ifs::FS> fs);
// The clock input resources pace their swap poll with (tests step a fake one).
Option OptSetClock(vt::core::Clock* clock);
// A generic value present from the start, before any resource is built.
Option OptSetGeneric(std::string key, bundle::GenericValue v);

// Builds a manager: applies the options, reserves every resource label (one set of labels for
// all five kinds: "%v resource has an empty label", "%v resource label '%v' collides with a
// previously defined resource"), then builds the resources in the order rate limits, caches,
// processors, inputs, outputs. The first failure is returned and no manager; what was built
// before it is stopped and closed first.
vt::core::Task<vt::core::Result<TypePtr>> New(ResourceConfig conf, std::vector<Option> opts = {});

class Type final : public bundle::NewManagement, public std::enable_shared_from_this<Type> {
 public:
  struct Shared;  // what every derived handle shares

  // Scope.
  std::string Label() const override { return label_; }
  std::vector<std::string> Path() const override { return componentPath_; }
  log::ModularPtr Logger() const override { return logger_; }
  component::metrics::NamespacedPtr Metrics() const override { return stats_; }
  tracing::ProviderPtr Tracer() const override;
  std::string EngineVersion() const override { return engineVersion_; }
  std::shared_ptr<const bundle::Environment> Environment() const override;
  std::shared_ptr<const tarquish::Environment> TarquEnvironment() const override;
  std::shared_ptr<ifs::FS> FS() const override;
  std::optional<docs::ComponentSpec> GetDocs(std::string_view name, docs::Type kind) const;

  bundle::NewManagementPtr ForStream(std::string stream) const override;
  bundle::NewManagementPtr IntoPath(std::vector<std::string> segments) const override;
  bundle::NewManagementPtr WithAddedMetrics(component::metrics::TypePtr target) const override;
  // A copy whose metrics run this mapping ahead of the ones they already have.
  TypePtr WithMetricsMapping(component::metrics::MappingPtr mapping) const;
  // Typed forms of the scoping operations, for the stream, which keeps the manager itself.
  TypePtr ForStreamType(std::string stream) const;
  TypePtr IntoPathType(std::vector<std::string> segments) const;

  // With a stream name set, the path is registered as the cleaned join of "/", the stream and
  // the path.
  void RegisterEndpoint(const std::string& path, const std::string& description,
                        vt::xhttp::Handler handler) const override;
  void RegisterPrivilegedEndpoint(const std::string& path, const std::string& description,
                                  vt::xhttp::Handler handler) const override;

  // Components.
  vt::core::Result<component::buffer::StreamedPtr> NewBuffer(
      const component::buffer::Config& conf) const override;
  vt::core::Result<component::cache::V1Ptr> NewCache(
      const component::cache::Config& conf) const override;
  vt::core::Result<component::input::StreamedPtr> NewInput(
      const component::input::Config& conf) const override;
  vt::core::Result<component::output::StreamedPtr> NewOutput(
      const component::output::Config& conf,
      bundle::PipelineConstructors pipelines = {}) const override;
  vt::core::Result<component::processor::V1Ptr> NewProcessor(
      const component::processor::Config& conf) const override;
  vt::core::Result<component::ratelimit::V1Ptr> NewRateLimit(
      const component::ratelimit::Config& conf) const override;
  vt::core::Result<component::scanner::CreatorPtr> NewScanner(
      const component::scanner::Config& conf) const override;

  // Named resources.
  bool ProbeCache(const std::string& name) const override;
  bool ProbeInput(const std::string& name) const override;
  bool ProbeOutput(const std::string& name) const override;
  bool ProbeProcessor(const std::string& name) const override;
  bool ProbeRateLimit(const std::string& name) const override;
  vt::core::Task<vt::core::Error> AccessCache(vt::core::Context ctx, std::string name,
                                              bundle::CacheAccessFn fn) const override;
  vt::core::Task<vt::core::Error> AccessInput(vt::core::Context ctx, std::string name,
                                              bundle::InputAccessFn fn) const override;
  vt::core::Task<vt::core::Error> AccessOutput(vt::core::Context ctx, std::string name,
                                               bundle::OutputAccessFn fn) const override;
  vt::core::Task<vt::core::Error> AccessProcessor(vt::core::Context ctx, std::string name,
                                                  bundle::ProcessorAccessFn fn) const override;
  vt::core::Task<vt::core::Error> AccessRateLimit(vt::core::Context ctx, std::string name,
                                                  bundle::RateLimitAccessFn fn) const override;
  vt::core::Task<vt::core::Error> StoreCache(vt::core::Context ctx, std::string name,
                                             component::cache::Config conf) const override;
  vt::core::Task<vt::core::Error> StoreInput(vt::core::Context ctx, std::string name,
                                             component::input::Config conf) const override;
  vt::core::Task<vt::core::Error> StoreOutput(vt::core::Context ctx, std::string name,
                                              component::output::Config conf) const override;
  vt::core::Task<vt::core::Error> StoreProcessor(vt::core::Context ctx, std::string name,
                                                 component::processor::Config conf) const override;
  vt::core::Task<vt::core::Error> StoreRateLimit(vt::core::Context ctx, std::string name,
                                                 component::ratelimit::Config conf) const override;
  vt::core::Task<vt::core::Error> RemoveCache(vt::core::Context ctx,
                                              std::string name) const override;
  vt::core::Task<vt::core::Error> RemoveInput(vt::core::Context ctx,
                                              std::string name) const override;
  vt::core::Task<vt::core::Error> RemoveOutput(vt::core::Context ctx,
                                               std::string name) const override;
  vt::core::Task<vt::core::Error> RemoveProcessor(vt::core::Context ctx,
                                                  std::string name) const override;
  vt::core::Task<vt::core::Error> RemoveRateLimit(vt::core::Context ctx,
                                                  std::string name) const override;

  // Pipes and generic values.
  vt::core::Result<component::TransactionQueuePtr> GetPipe(const std::string& name) const override;
  void SetPipe(const std::string& name, component::TransactionQueuePtr queue) const override;
  void UnsetPipe(const std::string& name,
                 const component::TransactionQueuePtr& queue) const override;
  std::pair<bundle::GenericValue, bool> GetGeneric(const std::string& key) const override;
  std::pair<bundle::GenericValue, bool> GetOrSetGeneric(const std::string& key,
                                                        bundle::GenericValue v) const override;
  void SetGeneric(const std::string& key, bundle::GenericValue v) const override;

  // Shutdown of the resources. The triggers never wait. WaitForClose waits for the inputs, closes
  // caches, processors and rate limits, waits for the outputs, forgetting each once done. A
  // resource that fails is kept (a later call tries it again) and the others are still handled;
  // the first failure is the result, as "resource '%s' failed to cleanly shutdown: %v".
  void TriggerStopConsuming() const;
  void TriggerCloseNow() const;
  vt::core::Task<vt::core::Error> WaitForClose(vt::core::Context ctx) const;
  // Shuts the tracer provider down (its result ignored) and closes the metrics target.
  vt::core::Task<vt::core::Error> CloseObservability(vt::core::Context ctx) const;

  // Use New.
  Type();
  Type(const Type&) = default;

 private:
  // Where a component's path is registered on the API.
  std::string EndpointPath(const std::string& path) const;

  friend vt::core::Task<vt::core::Result<TypePtr>> New(ResourceConfig, std::vector<Option>);
  friend Option OptSetAPIReg(std::shared_ptr<APIReg>);
  friend Option OptSetEngineVersion(std::string);
  friend Option OptSetLogger(log::ModularPtr);
  friend Option OptSetMetrics(component::metrics::NamespacedPtr);
  friend Option OptSetTracer(tracing::ProviderPtr);
  friend Option OptSetEnvironment(bundle::EnvironmentPtr);
  friend Option OptSetTarquishEnvironment(std::shared_ptr<const tarquish::Environment>);
  friend Option OptSetFS(std::shared_ptr<ifs::FS>);
  friend Option OptSetClock(vt::core::Clock*);
  friend Option OptSetGeneric(std::string, bundle::GenericValue);

  std::shared_ptr<const Type> forLabel(const std::string& label) const;
  std::shared_ptr<Type> copy() const { return std::make_shared<Type>(*this); }

  std::string stream_;
  bool namespaceStreamEndpoints_ = true;
  std::string engineVersion_;
  std::vector<std::string> componentPath_;
  std::string label_;
  log::ModularPtr logger_;
  component::metrics::NamespacedPtr stats_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace morva::manager
