/*
 * Starts the agent's stream-processor pipelines, static or managed. For the static one,
 * StartPipelines fetches and builds the stream, then leaves it to RunStaticPipeline in a spawned
 * task. For the managed ones it sets the restrictions and the cloud identity rules first, then
 * creates the runner and runs it. Both kinds get the shutdown context. Errors in building are
 * returned to the caller, while a static pipeline that fails later stops the process.
 */
#include "services/agent/agent/pipelines_role.h"

#include "morva/internal/impl/aws/session.h"
#include "morva/internal/impl/azure/storage.h"
#include "pkg/cloudmetadata/availability_zone.h"
#include "pkg/logging/attr.h"
#include "pkg/logging/logger.h"
#include "pkg/pipelines/build.h"
#include "pkg/pipelines/runner.h"

namespace vt::agent {
namespace {

core::Task<void> RunStaticPipeline(core::Context shutdown, pipelines::StreamPtr stream,
                                   logging::Logger log) {
  core::Error e = co_await stream->Run(shutdown);
  // An error that comes back once shutdown is under way is taken as part of the shutdown and only
  // the line below is logged. The same error before shutdown stops the process.
  if (e && !shutdown.IsDone()) {
    logging::StopProcess(core::Sprintf("morva pipeline shutdown unexpectedly: %v", e));
  }
  log.Info(shutdown, "morva pipeline shutdown");
}

}  // namespace

core::Task<core::Error> StartPipelines(const AgentAppConfig& cfg, instrumentation::Scope scope,
                                       PipelinesDeps deps) {
  const logging::Logger& log = scope.Logger();
  const int64_t kafka_port = cfg.KafkaServerConfig.ServerPort;
  // The path is checked before the role, so an agent that has both runs the static pipeline only
  // and returns before the managed part.
  if (!cfg.MorvaConfigPath.empty()) {
    log.Info(deps.shutdown, "building morva pipeline",
             logging::StringAttr("configuration_path", cfg.MorvaConfigPath),
             logging::StringAttr("bucket_url", cfg.MorvaBucketURL));
    std::pair<std::string, core::Error> az =
        co_await cloudmetadata::AvailabilityZone(deps.shutdown, log);
    std::string zone = az.first;
    // A failed zone lookup does not stop the start: the pipeline is built with the zone "UNKNOWN".
    if (az.second) {
      log.Error(deps.shutdown, "error loading availability zone", logging::Error(az.second));
      zone = "UNKNOWN";
    }
    instrumentation::Scope morva_scope =
        scope.WithLoggerTags({logging::StringAttr("module", "morva")});
    core::Result<pipelines::StreamPtr> stream = co_await pipelines::FetchAndBuildMorvaPipeline(
        deps.shutdown, deps.store, morva_scope, cfg.MorvaBucketURL, cfg.MorvaConfigPath, false,
        zone, kafka_port);
    if (!stream.ok()) {
      co_return core::Errorf("error fetching and building morva pipeline: %w", stream.error());
    }
    // Run is awaited in a task of its own, so start-up goes on as soon as the stream is built.
    core::Spawn(RunStaticPipeline(deps.shutdown, *stream, morva_scope.Logger()));
    co_return core::Error();
  }
  if (!cfg.HasRole(kRolePipelines)) co_return core::Error();
  log.Info(deps.shutdown, "enabling remotely managed pipelines");
  instrumentation::Scope pipelines_scope =
      scope.WithLoggerTags({logging::StringAttr("module", "pipelines")});
  pipelines::ManagedMorvaPipelinesOptions opts;
  opts.ForceEnableSASL = cfg.KafkaHandlerConfig.RequireSASLAuthentication;
  opts.KafkaPort = kafka_port;
  opts.Restrictions.AllowLocalComponents = cfg.ManagedPipelinesAllowLocalComponents;
  // These are ports of the agent itself, and pipelines are refused them. The cluster-wide port
  // counts only when that environment is enabled; otherwise it is 0 and the range check drops it.
  // With Kafka on 9092, internal on 8080 and the other two at 0, the list is 9092 and 8080. The
  // check also keeps the cast to 16 bits from wrapping.
  for (int64_t port :
       {kafka_port, cfg.InternalPort, cfg.SchemaRegistryServerConfig.ServerPort,
        cfg.EnableClusterWideVirtualEnvironment ? cfg.ClusterWideVirtualEnvironmentPort
                                                : int64_t{0}}) {
    if (port > 0 && port < 65536) opts.Restrictions.RefusedPorts.push_back(uint16_t(port));
  }
  // Tenant configurations do not act as this agent's own AWS identity (its default chain,
  // profiles or instance role), nor send requests so signed to an endpoint of their choosing,
  // unless the operator lets managed pipelines reach this host.
  morva::impl::aws::SetIdentityRule(morva::impl::aws::IdentityRule{
      .tenant_configurations = true,
      .allow_agent_identity = cfg.ManagedPipelinesAllowLocalComponents,
      .allow_agent_identity_on_custom_endpoint = cfg.ManagedPipelinesAllowLocalComponents});
  // The same for the agent's Azure identity (its client secret or managed identity), whose
  // tokens a tenant's Cosmos DB endpoint would receive.
  morva::impl::azure::SetTenantConfigurations(true, cfg.ManagedPipelinesAllowLocalComponents);
  pipelines::AZLoader az =
      [](core::Context ctx, logging::Logger l) -> core::Task<std::pair<std::string, core::Error>> {
    co_return co_await cloudmetadata::AvailabilityZone(ctx, l);
  };
  // The options are moved into the runner, so the restrictions and the port list must be complete
  // by now.
  auto runner = pipelines::ManagedMorvaPipelines::New(
      pipelines_scope, std::make_shared<pipelines::controlPlaneFetcher>(deps.stream),
      std::make_shared<pipelines::AgentsPoolDiscovery>(deps.agents),
      std::make_shared<pipelines::controlPlaneClusterConfigFetcher>(deps.stream), std::move(az),
      std::move(opts));
  if (!runner.ok()) {
    co_return core::Errorf("error creating remotely managed Morva processor: %w", runner.error());
  }
  (*runner)->Run(deps.shutdown);
  co_return core::Error();
}

}  // namespace vt::agent
