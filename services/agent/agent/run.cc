/*
 * Brings the agent up in a fixed order and returns once its servers and loops run in spawned
 * tasks. Run settles the configuration, makes the control-plane clients, finds the zone and
 * registers, then builds the peer environment, the file cache on top of it, and the HTTP and Kafka
 * servers, and after these the jobs, heartbeats and pipelines. Two contexts divide the shutdown:
 * shutdown_initiated ends the sampler, jobs, heartbeats and pipelines, while shutdown_completed
 * ends the Kafka and HTTP servers, the peer environments and the file cache. Work that is winding
 * down can therefore still use the servers and the cache.
 */
#include "services/agent/agent/run.h"

#include "ivro/virtual/agent_pool_environment.h"
#include "ivro/virtual/handler.h"
#include "pkg/cloudmetadata/availability_zone.h"
#include "pkg/core/sprintf.h"
#include "pkg/envvars/envvars.h"
#include "pkg/filecache/multi_tenant_file_cache.h"
#include "pkg/filecache/store_range_reader.h"
#include "pkg/kafka/schemaregistry/server.h"
#include "pkg/kafka/server/server.h"
#include "pkg/kafka/setup_agent_handler.h"
#include "pkg/logging/stop.h"
#include "pkg/profiling/cpu_sampler.h"
#include "pkg/servicediscovery/connection_tracker.h"
#include "pkg/servicediscovery/heartbeater.h"
#include "pkg/streamclient/http_stream_client.h"
#include "pkg/xhttp/default_server.h"
#include "pkg/xnet/listen_error.h"
#include "services/agent/agent/adapters.h"
#include "services/agent/agent/heartbeat.h"
#include "services/agent/agent/jobs_role.h"
#include "services/agent/agent/pipelines_role.h"

namespace vt::agent {
namespace {

using core::Errorf;

core::Task<void> ServeHTTP(std::shared_ptr<xhttp::Server> server) {
  core::Error e = co_await server->ListenAndServe();
  // ErrServerClosed is the expected end after CloseHTTPAfter has closed the server. Another error
  // means that the agent lost its HTTP endpoint while running, so the process stops.
  if (e && !core::Is(e, xhttp::ErrServerClosed())) {
    logging::StopProcess(core::Sprintf("error running virtualenv http server: %v, exiting", e));
  }
}

core::Task<void> CloseHTTPAfter(core::Context done, std::shared_ptr<xhttp::Server> server) {
  (void)co_await core::WaitDone(done);
  // The budget hangs off a fresh context because `done` has already ended: a timeout derived from
  // it would be over at once and leave Close no time.
  auto p = core::WithTimeout(core::Context(), std::chrono::seconds(10), core::SystemClock());
  core::Context budget = p.first;
  auto cancel = p.second;
  (void)co_await server->Close(budget);
  // Called only after Close has returned, since cancelling earlier would end the budget that Close
  // is working under.
  cancel();
}

// Closes an environment and after it its registry, both under one budget.
core::Task<void> ClosePeerEnvironmentAfter(core::Context done,
                                           ivro::virtual_::AgentPoolVirtualEnvironment env,
                                           std::shared_ptr<xhttp::Server> server,
                                           core::Duration server_budget) {
  (void)co_await core::WaitDone(done);
  // The zone-local environment passes no server, because its routes sit on the main HTTP server,
  // which CloseHTTPAfter closes. The cluster-wide one passes its own, and that is closed first so
  // that peer calls stop coming in before the environment behind them goes away.
  if (server) {
    auto p = core::WithTimeout(core::Context(), server_budget, core::SystemClock());
    (void)co_await server->Close(p.first);
    p.second();
  }
  // One budget covers both calls below: if the environment takes 50 of the 60 seconds, the
  // registry has 10 left. The server's budget above is separate and does not eat into it.
  auto p = core::WithTimeout(core::Context(), std::chrono::seconds(60), core::SystemClock());
  (void)co_await env.Env->Close(p.first);
  (void)co_await env.Registry->Close(p.first);
  p.second();
}

// Works as ServeHTTP does, with a message of its own so that the log tells which of the two
// listeners failed.
core::Task<void> ServeClusterWideHTTP(std::shared_ptr<xhttp::Server> server) {
  core::Error e = co_await server->ListenAndServe();
  if (e && !core::Is(e, xhttp::ErrServerClosed())) {
    logging::StopProcess(
        core::Sprintf("error running cluster wide virtualenv http server, exiting: %v", e));
  }
}

// Mounts an environment's peer routes; every call must carry this cluster's credentials.
void MountPeerRoutes(xhttp::ServeMux& mux, std::shared_ptr<ivro::virtual_::Environment> env,
                     const ivro::virtual_::PeerAuthConfig& auth) {
  // The routes call into the handler, so each keeps it alive.
  auto handler = std::make_shared<ivro::virtual_::Handler>(std::move(env), auth);
  // `mux` is captured by reference for the registration callback alone. The route stored in the
  // mux holds `handler` and `h` by value, because it is called long after this function has
  // returned.
  handler->IterateRoutes([&mux, handler](std::string route, xhttp::Handler h) {
    mux.Handle(std::move(route),
               [handler, h = std::move(h)](const core::Context& ctx, const xhttp::Request& req) {
                 return h(ctx, req);
               });
  });
}

// Builds either peer environment, zone-local or cluster-wide. The callers differ in the port, the
// protocol, the treatment of discovery errors and `self`; the rest comes from the same
// configuration, so both discover peers through the same agents client and use the same
// credentials.
core::Task<core::Result<ivro::virtual_::AgentPoolVirtualEnvironment>> NewPeerEnvironment(
    core::Context shutdown, const std::string& agent_id,
    std::shared_ptr<streamclient::AgentsPoolClient> agents, std::function<std::string()> zone,
    const AgentAppConfig& cfg, int64_t port, bool ignore_discovery_errors,
    servicediscoverypb::Heartbeat::Protocol protocol, logging::Logger log,
    ivro::virtual_::PeerAuthConfig auth, std::optional<ivro::registry::Address> self) {
  ivro::virtual_::AgentPoolVirtualEnvironmentOptions o;
  o.AgentID = agent_id;
  // The lambda owns a share of the agents client, so discovery keeps working after Run has
  // returned.
  o.Discover = [agents](core::Context ctx, servicediscoverypb::DiscoverRequest req)
      -> core::Task<core::Result<servicediscoverypb::DiscoverResponse>> {
    co_return co_await agents->Discover(ctx, req);
  };
  o.ZoneLoader = std::move(zone);
  // The group stays at its default when the agent has none.
  if (cfg.AgentGroup) o.Group = cfg.AgentGroup->Name();
  o.Port = static_cast<int>(port);
  // An agent advertising localhost is reachable only on loopback: it says so to its peers.
  o.LocalDiscovery = cfg.UseLocalVirtualEnvDiscovery || cfg.AdvertiseHostname == "localhost";
  o.IgnoreDiscoveryErrors = ignore_discovery_errors;
  o.Protocol = protocol;
  o.Self = std::move(self);
  o.HTTPClient = xhttp::NewDefaultClientWithSmallBuffers(xhttp::ClientOpts{true, false, false});
  o.PeerAuth = std::move(auth);
  o.Logger = std::move(log);
  co_return co_await ivro::virtual_::NewAgentPoolVirtualEnvironment(std::move(shutdown),
                                                                    std::move(o));
}

// The error of a listener that could not take its port, naming the setting that chooses it.
core::Error WithPortSetting(const core::Error& err, const char* listener,
                            const std::string& setting) {
  // Without a setting name there is nothing to add and the error passes through as it is. With the
  // listener "Kafka" and a setting called kafkaPort, the text gains "(the Kafka port is set by
  // kafkaPort)". The original error is wrapped, so callers can still test for it.
  if (setting.empty()) return err;
  return Errorf("%w (the %s port is set by %s)", err, listener, setting);
}

core::Task<void> ServeKafka(core::Context done,
                            std::shared_ptr<kafka::server::KafkaServer> server) {
  co_await server->Serve();
  // Serve also returns in an orderly shutdown, when `done` has ended, and then the task just
  // finishes.
  if (!done.IsDone()) {
    // The agent must not keep advertising a Kafka service it no longer serves.
    logging::StopProcess("kafka tcp server connection closed, without context cancellation");
  }
}

core::Task<void> ServeSchemaRegistry(
    std::shared_ptr<kafka::schemaregistry::SchemaRegistryServer> server) {
  core::Error err = co_await server->Serve();
  if (!err) err = core::Error("schema registry server stopped");
  logging::StopProcess(core::Sprintf("schema registry server failed to listen: %v", err));
}

// The coroutine holds the shared pointer as a parameter, so the sampler stays alive for as long as
// Start runs.
core::Task<void> RunSampler(core::Context ctx, std::shared_ptr<profiling::cpuSampler> s) {
  co_await s->Start(ctx);
}

core::Task<void> RunHeartbeater(core::Context ctx,
                                std::shared_ptr<servicediscovery::NodeHeartbeater> hb) {
  core::Error e = co_await hb->Run(ctx);
  // Cancellation is the normal end of the heartbeat loop at shutdown and is recognised in both of
  // its forms, by kind and by value. Other errors stop the process.
  if (e && !core::Is(e, core::Kind::kCanceled) && !core::Is(e, core::ErrCanceled())) {
    logging::StopProcess(core::Sprintf("error running agent heartbeater: %v", e));
  }
}

// Returns a function that gives the zone. When the zone is optional, the function wraps the loader
// from cloudmetadata. When it is required, the zone is resolved here, before start-up goes on, and
// a failure to do so becomes an error.
core::Task<core::Result<std::function<std::string()>>> GetAzLoader(core::Context shutdown,
                                                                   bool required,
                                                                   logging::Logger log) {
  if (!required) {
    auto loader = co_await cloudmetadata::NewAvailabilityZoneLoader(shutdown, log);
    co_return std::function<std::string()>(loader);
  }
  // The timeout derives from the shutdown context, so the loop below ends after a minute or when
  // shutdown begins, whichever comes first.
  auto p = core::WithTimeout(shutdown, std::chrono::seconds(60), core::SystemClock());
  core::Context ctx = p.first;
  auto cancel = p.second;
  log.Info(ctx, "going to try to resolve availability zone during the next minute");
  core::Error last;
  // Each failed lookup is followed by a pause of 5 seconds. With lookups that fail at once, that
  // makes about 12 tries in the 60 seconds; slower lookups leave room for fewer. The pause runs on
  // a context of its own, so `ctx` is looked at again only when the pause is over.
  while (!ctx.Err()) {
    log.Info(ctx, "try to resolve availability zone once");
    auto r = co_await cloudmetadata::AvailabilityZone(ctx, log);
    if (!r.second) {
      log.Info(ctx, "availability zone determined", "availability_zone", r.first);
      cancel();
      std::string zone = r.first;
      // The zone is copied into the function, which from then on gives the same answer without
      // another lookup.
      co_return std::function<std::string()>([zone] { return zone; });
    }
    last = r.second;
    (void)co_await core::Sleep(core::Context(), std::chrono::seconds(5), core::SystemClock());
  }
  cancel();
  co_return Errorf("failed to resolve availability zone: %w", last);
}

}  // namespace

// Returning without an error means that the agent has started, not that it has ended. When a later
// step fails, the tasks spawned before it are not undone by the return: they end through the two
// contexts, so the caller still has to go through the shutdown.
core::Task<core::Error> Run(core::Context shutdown_initiated, core::Context shutdown_completed,
                            std::string agent_id, blob::StorePtr store,
                            instrumentation::Scope root_scope, AgentAppConfig cfg,
                            RunOptions options) {
  // 1. Defaults and validation.
  cfg.SetDefaults(agent_id, options.NumVCPU);
  // Validation comes after the defaults, so it judges the values the agent will really use and not
  // the gaps in what was configured.
  if (core::Error e = cfg.Validate()) co_return Errorf("error validating configuration: %v", e);
  // This one count sizes the file cache, the CPU sampler and the job runners, and is also what the
  // heartbeat reports.
  const int64_t vcpu = options.NumVCPU;

  // 2. Working scope.
  std::vector<logging::Attr> log_tags;
  // The Kafka switch goes on log lines only, while the roles, group and cluster go on metrics
  // only.
  log_tags.push_back(logging::BoolAttr("kafka_enabled", cfg.KafkaEnabled));
  std::vector<logging::Attr> metric_tags;
  metric_tags.push_back(logging::StringAttr("agent_roles", cfg.RolesString()));
  metric_tags.push_back(logging::StringAttr("agent_group", cfg.AgentGroupString()));
  metric_tags.push_back(logging::StringAttr("virtual_cluster_id", cfg.VirtualClusterID.String()));
  instrumentation::Scope scope =
      root_scope.WithLoggerTags(std::move(log_tags)).WithMetricTags(std::move(metric_tags));
  const logging::Logger& log = scope.Logger();

  // 3-5. Control-plane clients.
  streamclient::StreamClientOptions stream_opts;
  // The role is set on this client and on those that the jobs make for other clusters in step 18.
  // The two clients created next keep the default options.
  stream_opts.ClientRole = "byoc";
  auto stream_r =
      streamclient::HTTPStreamClient::New(scope, cfg.MetadataURL, cfg.APIKey, cfg.VirtualClusterID,
                                          ids::AgentPoolName(""), stream_opts);
  if (!stream_r.ok()) {
    co_return Errorf("error creating stream client for default virtual cluster: %s, err: %w",
                     cfg.VirtualClusterID.String(),
                     Errorf("error creating new HTTP stream client for cluster: %s, err: %w",
                            cfg.VirtualClusterID.String(), stream_r.error()));
  }
  std::shared_ptr<streamclient::HTTPStreamClient> stream = *stream_r;
  // Three clients share the URL, key and cluster but have separate uses: this one ships error
  // logs, the next serves registration, discovery and heartbeats, and `stream` serves Kafka, the
  // schema registry, jobs and pipelines.
  auto tavix_r = streamclient::HTTPStreamClient::New(scope, cfg.MetadataURL, cfg.APIKey,
                                                     cfg.VirtualClusterID, ids::AgentPoolName(""),
                                                     streamclient::StreamClientOptions{});
  if (!tavix_r.ok()) co_return Errorf("error creating new HTTP tavix client: %w", tavix_r.error());
  auto agents_r = streamclient::HTTPStreamClient::New(scope, cfg.MetadataURL, cfg.APIKey,
                                                      cfg.VirtualClusterID, ids::AgentPoolName(""),
                                                      streamclient::StreamClientOptions{});
  if (!agents_r.ok()) {
    co_return Errorf("error creating new HTTP agents client: %w", agents_r.error());
  }
  std::shared_ptr<streamclient::AgentsPoolClient> agents = *agents_r;

  // 6. Error-log forwarding starts once the control-plane client exists.
  if (cfg.ClientProvider) {
    log.Info(shutdown_initiated,
             "initializing logging handler to forward error logs to vellumtide backend");
    cfg.ClientProvider->SetClient(NewLogShipper(*tavix_r));
  }

  // 7. Availability zone.
  auto az_r = co_await GetAzLoader(shutdown_initiated, cfg.AvailabilityZoneRequired,
                                   log.With("module", "agent_azloader"));
  if (!az_r.ok()) co_return Errorf("failed to load az: %w", az_r.error());
  std::function<std::string()> zone = *az_r;
  // The caller receives the loader before registration, so it has it even if a later step fails.
  if (options.OnZoneLoader) options.OnZoneLoader(zone);

  // 8. Registration.
  {
    // Registration gets 15 seconds, or less if shutdown begins meanwhile.
    auto p = core::WithTimeout(shutdown_initiated, std::chrono::seconds(15), core::SystemClock());
    core::Context init_ctx = p.first;
    auto cancel = p.second;
    agentpoolpb::InitRequest init;
    init.set_default_virtual_cluster_id(cfg.VirtualClusterID.String());
    init.set_api_key(cfg.APIKey.StringUnredacted());
    init.set_agent_pool_name("");
    auto resp = co_await agents->Init(init_ctx, init);
    // Cancelled before the result is looked at, so the error returns below need no clean-up of
    // their own.
    cancel();
    if (!resp.ok()) co_return Errorf("error calling agent pool init: %w", resp.error());
    // There are two ways to fail: the call itself did not succeed, or it went through and the
    // reply carries an error. Either one ends the start-up.
    if (resp->has_error()) {
      co_return Errorf("error initializing agent in agent pool: %s", resp->error().message());
    }
  }

  // 9-10. Services, connection counts and the discovery host. The zone-local environment is
  // always served; the cluster-wide one when it is enabled.
  ServedPeerEnvironments served;
  served.ZoneLocal = true;
  served.ClusterWide = cfg.EnableClusterWideVirtualEnvironment;
  auto services = GenerateHeartbeatServices(cfg, served);
  // This failure goes to Fatal and is not returned. The uses of `*services` below have no check of
  // their own and rely on Fatal not coming back.
  if (!services.ok()) envvars::Fatal(services.error().message());
  // Shared by the Kafka server, which counts its connections in it, and the heartbeats.
  auto tracker = std::make_shared<kafka::server::ConnectionTracker>();
  const std::string discovery_host = DiscoveryHost(cfg);

  // 11. Zone-local peer environment. Peer calls are signed with, and checked against, a secret
  // of this cluster: derived from the agent key unless the agents share one of their own.
  ivro::virtual_::PeerAuthConfig peer_auth;
  peer_auth.ClusterID = cfg.VirtualClusterID.String();
  // A secret from the environment wins. Without one, agents that run with the same key derive the
  // same secret and accept each other's calls; agents with different keys would derive different
  // ones and need the shared secret.
  peer_auth.Secret = envvars::VellumtidePeerSecret();
  if (peer_auth.Secret.empty()) {
    peer_auth.Secret = ivro::virtual_::PeerSecretFromAgentKey(cfg.APIKey.StringUnredacted());
  }
  // The agent is on its own zone ring as its heartbeat will announce it, when it announces one.
  servicediscoverypb::Heartbeat announced;
  // Host and services are the very ones that step 19 puts into the heartbeat, so the address this
  // agent gives itself on the ring matches the one its peers discover. If the two differed, agents
  // would disagree about who owns what.
  announced.set_host(discovery_host);
  for (const auto& svc : *services) *announced.add_services() = svc;
  std::optional<ivro::registry::Address> zone_self = ivro::registry::dnsregistry::ServiceAddress(
      announced, servicediscoverypb::Heartbeat::VIRTUALENV_ZONE_LOCAL);
  // The environment announces InternalPort because its routes are mounted on the main HTTP server
  // in step 14. Discovery errors are ignored only for demo or playground agents. It lives until
  // shutdown_completed, so peers can be reached while the agent winds down.
  auto zone_env = co_await NewPeerEnvironment(
      shutdown_completed, agent_id, agents, zone, cfg, cfg.InternalPort, cfg.IsDemoOrPlayground,
      servicediscoverypb::Heartbeat::VIRTUALENV_ZONE_LOCAL,
      log.With("service_protocol", "VIRTUALENV_ZONE_LOCAL"), peer_auth, zone_self);
  if (!zone_env.ok()) {
    co_return Errorf("error creating new agent pool virtual environment: %w", zone_env.error());
  }
  // Spawned as soon as the environment exists, so it will be closed at shutdown even when a later
  // start-up step fails.
  core::Spawn(ClosePeerEnvironmentAfter(shutdown_completed, *zone_env, nullptr, {}));

  // 12. File cache: region actors of the zone serve each other's reads.
  std::shared_ptr<filecache::FileCache> files;
  {
    filecache::FileCacheOptions fo;
    fo.MaxMemoryCacheSizeBytes = cfg.FileCacheOptions.MaxMemoryCacheSizeBytes;
    fo.ExtraReplicas = cfg.FileCacheOptions.ExtraReplicas;
    fo.MaxConcurrentFetchRequests = cfg.FileCacheOptions.MaxConcurrentFetchRequests;
    fo.ForceLoadDirect = cfg.FileCacheOptions.ForceLoadDirect;
    fo.ForceLoadBatchedRemote = cfg.FileCacheOptions.ForceLoadBatchedRemote;
    fo.ForceLoadRemote = cfg.FileCacheOptions.ForceLoadRemote;
    // Peers are served only this cluster's segment files in this agent's buckets.
    filecache::ServedFiles served_files;
    served_files.ClusterID = cfg.VirtualClusterID.String();
    served_files.BucketURLs.push_back(cfg.IngestionBucketURL);
    // Equal URLs are listed once, as in the job runners' dead-file scan.
    if (cfg.CompactionBucketURL != cfg.IngestionBucketURL) {
      served_files.BucketURLs.push_back(cfg.CompactionBucketURL);
    }
    // The module names the file cache in its log lines only: a metric shared with other
    // modules (the fast retrier's) must carry the same tags wherever it is emitted.
    instrumentation::Scope fc_scope =
        scope.WithLoggerTags({logging::StringAttr("module", "file_cache")});
    // The cache is given the zone environment, which is why step 11 has to come first. What peers
    // do not provide is read from the store through the range reader.
    auto multi = filecache::MultiTenantFileCacheImpl::New(
        shutdown_completed, std::make_shared<filecache::StoreRangeReader>(store), zone_env->Env,
        fc_scope, fo, std::move(served_files), static_cast<int>(vcpu));
    if (!multi.ok()) co_return Errorf("error creating file cache: %w", multi.error());
    // A single tenant is requested, and its cache is the one that the Kafka paths use in step 16.
    auto tenant = (*multi)->GetFileCache(shutdown_completed, "agent-binary");
    if (!tenant.ok()) co_return Errorf("error creating file cache: %w", tenant.error());
    files = *tenant;
  }

  // 13. The footer cache (1024 entries per usable CPU) is built with the fetch path, over this
  // file cache.

  // 14. HTTP server.
  // An agent that advertises itself as localhost (the local strategy) is reachable only there,
  // so it listens on loopback alone.
  const bool loopback_only = cfg.AdvertiseHostname == "localhost";
  xhttp::ServerOptions http_options;
  if (loopback_only) http_options.Host = "127.0.0.1";
  std::shared_ptr<xhttp::Server> http =
      xhttp::NewDefaultServer(static_cast<int>(cfg.InternalPort), scope, http_options);
  {
    logging::Logger status_log = log;
    // The answer is a fixed 200 that looks at no state: it shows that the HTTP server responds and
    // says nothing of Kafka or the jobs.
    http->GetMux().Handle(
        "/v1/status",
        [status_log](const core::Context&, const xhttp::Request&) -> core::Task<xhttp::Response> {
          xhttp::Response r;
          r.status = 200;
          r.body = "OK";
          co_return r;
        });
  }
  MountPeerRoutes(http->GetMux(), zone_env->Env, peer_auth);
  if (cfg.RootScope) xhttp::RegisterScopeHandlers(*cfg.RootScope, http->GetMux());
  // The port is taken here and not in the spawned task, so a port in use comes back from Run with
  // the name of its setting instead of stopping the process from ServeHTTP. The routes are mounted
  // before this, so no request meets a half-filled mux. The other listeners below follow the same
  // order.
  if (core::Error e = http->Listen()) {
    co_return WithPortSetting(Errorf("error running virtualenv http server: %w", e), "HTTP",
                              options.PortSettings.HTTP);
  }
  core::Spawn(CloseHTTPAfter(shutdown_completed, http));
  // The server must be running before step 15, which connects to the agent's own discovery host on
  // this port and would find nobody answering.
  core::Spawn(ServeHTTP(http));

  // 15. Self-reachability.
  if (core::Error e = co_await IsAbleToReachItself(shutdown_initiated, scope, discovery_host,
                                                   cfg.InternalPort)) {
    co_return Errorf("error testing connectivity: %w", e);
  }

  // 16. Kafka.
  log.Info(shutdown_initiated, "starting kafka server");
  // Both Kafka configurations get the loader before SetupAgentHandler reads them.
  cfg.KafkaServerConfig.AvailabilityZoneLoader = zone;
  // A host that was configured explicitly is kept; only an empty one is narrowed to loopback.
  if (loopback_only && cfg.KafkaServerConfig.ServerHost.empty()) {
    cfg.KafkaServerConfig.ServerHost = "127.0.0.1";
  }
  cfg.KafkaHandlerConfig.AvailabilityZoneLoader = zone;
  InAgentDeps in_agent_deps;
  in_agent_deps.Shutdown = shutdown_completed;
  in_agent_deps.Scope = scope.WithLoggerTags({logging::StringAttr("module", "kafka_agent")});
  in_agent_deps.ModuleParent = scope;
  in_agent_deps.Stream = stream;
  in_agent_deps.Store = store;
  in_agent_deps.Config = &cfg;
  in_agent_deps.NumVCPU = vcpu;
  in_agent_deps.Files = files;
  // Builds the agent's own data paths over the store and the file cache. The Kafka handler takes
  // Paths and Backpressure from it, and the jobs role later takes Produce.
  auto in_agent = NewInAgentPaths(in_agent_deps);
  if (!in_agent.ok()) co_return in_agent.error();
  auto setup = kafka::SetupAgentHandler(
      shutdown_completed, in_agent_deps.Scope, cfg.KafkaServerConfig, cfg.KafkaHandlerConfig,
      stream, agents, AgentVersion(), in_agent->Paths, in_agent->Backpressure);
  if (!setup.ok()) co_return setup.error();
  // The server listens with the scope, balancer, handler and configuration that the setup
  // returned, not with those in `cfg`. It counts connections in the tracker that the heartbeat
  // reads.
  auto kafka_server =
      kafka::server::KafkaServer::Listen(shutdown_completed, setup->Scope, setup->Balancer, tracker,
                                         setup->Handler, setup->HandlerCtor, setup->Config);
  if (!kafka_server.ok()) {
    const core::Error& e = kafka_server.error();
    // Only a failure to listen gets the hint about the port setting; for another error the hint
    // would mislead.
    if (!core::As<xnet::ListenError>(e)) co_return e;
    co_return WithPortSetting(e, "Kafka", options.PortSettings.Kafka);
  }
  core::Spawn(ServeKafka(shutdown_completed, *kafka_server));

  // 16b. Schema-registry endpoint: every request is relayed to the control plane's registry.
  if (cfg.SchemaRegistryServerEnabled) {
    kafka::schemaregistry::SchemaRegistryServerConfig sr;
    sr.Port = static_cast<int>(cfg.SchemaRegistryServerConfig.ServerPort);
    auto backend = std::make_shared<
        kafka::schemaregistry::StreamClientSchemaRegistryBackend<streamclient::StreamClient>>(
        stream);
    std::vector<logging::Attr> sr_tags;
    sr_tags.push_back(logging::StringAttr("module", "schema_registry"));
    instrumentation::Scope sr_scope = scope.WithLoggerTags(std::move(sr_tags));
    auto sr_server = std::make_shared<kafka::schemaregistry::SchemaRegistryServer>(
        shutdown_completed, std::move(sr), sr_scope, std::move(backend));
    if (core::Error e = sr_server->Listen()) {
      co_return WithPortSetting(Errorf("schema registry server failed to listen: %v", e),
                                "schema-registry", options.PortSettings.SchemaRegistry);
    }
    core::Spawn(ServeSchemaRegistry(std::move(sr_server)));
  }

  // 17. CPU sampler.
  std::shared_ptr<profiling::cpuSampler> sampler =
      profiling::NewCPUSampler(scope, static_cast<int>(vcpu));
  // Sampling starts before the job runners and the heartbeat are built, as both take their CPU
  // readings from this sampler. It ends when shutdown begins.
  core::Spawn(RunSampler(shutdown_initiated, sampler));

  // 18. Job runners for the jobs role.
  std::shared_ptr<jobs::JobRunners> runners;
  // Without the role `runners` stays null, and step 19 checks for that.
  if (cfg.HasRole(kRoleJobs)) {
    JobsRoleDeps jd(scope);
    jd.shutdown = shutdown_initiated;
    jd.agents = agents;
    jd.stream = stream;
    // Scope and configuration are captured by value because a job may ask for another cluster's
    // client long after Run has returned and its locals are gone.
    jd.new_stream_client = [scope, cfg](const ids::VirtualClusterID& id)
        -> core::Result<std::shared_ptr<streamclient::StreamClient>> {
      streamclient::StreamClientOptions o;
      o.ClientRole = "byoc";
      auto c = streamclient::HTTPStreamClient::New(scope, cfg.MetadataURL, cfg.APIKey, id,
                                                   ids::AgentPoolName(""), o);
      if (!c.ok()) return c.error();
      return std::shared_ptr<streamclient::StreamClient>(*c);
    };
    jd.store = store;
    jd.cpu = sampler;
    jd.usable_cpus = vcpu;
    // Jobs write through the produce handler created with the Kafka paths, so this step has to
    // follow step 16.
    jd.produce = in_agent->Produce;
    auto started = StartJobsRole(cfg, std::move(jd));
    if (!started.ok()) co_return started.error();
    runners = *started;
  }

  // 19. Heartbeat.
  HeartbeatSources src;
  src.Zone = zone;
  src.CPU = sampler;
  // These sources are functions, so they can be asked for the current figures at the time of a
  // heartbeat. Each captures its object by value and so keeps it alive.
  src.Connections = [tracker] { return tracker->ConnectionStats(); };
  src.NumVCPU = [vcpu] { return vcpu; };
  // Left unset when the agent runs no jobs, so the null pointer is not followed.
  if (runners) src.JobRunners = [runners] { return runners->Stats(); };
  src.AgentID = agent_id;
  src.Host = discovery_host;
  src.Services = *services;
  src.Tags = HeartbeatTagsFromConfig(cfg);
  servicediscovery::NodeHeartbeaterOptions hb_opts;
  hb_opts.HeartbeatEvery = cfg.HeartbeatEvery;
  auto heartbeater = std::make_shared<servicediscovery::NodeHeartbeater>(
      NewHeartbeatLoader(std::move(src)), NewHeartbeatClient(agents), hb_opts,
      log.With("module", "agent_heartbeater"));
  // The loop starts after the main HTTP and Kafka servers have their ports, so the agent is not
  // announced before those can accept connections. It stops with shutdown_initiated, while the
  // servers are still up, which gives others time to turn elsewhere.
  core::Spawn(RunHeartbeater(shutdown_initiated, heartbeater));

  // 21. Cluster-wide peer environment on a port of its own.
  if (cfg.EnableClusterWideVirtualEnvironment) {
    logging::Logger cw_log = log.With("service_protocol", "VIRTUALENV_CLUSTER_WIDE");
    std::optional<ivro::registry::Address> cw_self;  // nothing of this agent's is placed there
    // Discovery errors are ignored here for every agent, unlike in the zone-local environment,
    // where that depends on the kind of agent.
    auto cw_env = co_await NewPeerEnvironment(
        shutdown_completed, agent_id, agents, zone, cfg, cfg.ClusterWideVirtualEnvironmentPort,
        true, servicediscoverypb::Heartbeat::VIRTUALENV_CLUSTER_WIDE, cw_log, peer_auth, cw_self);
    if (!cw_env.ok()) {
      co_return Errorf("error creating cluster wide virtual environment: %w", cw_env.error());
    }
    instrumentation::Scope cw_scope =
        scope.WithLoggerTags({logging::StringAttr("service_protocol", "VIRTUALENV_CLUSTER_WIDE")});
    std::shared_ptr<xhttp::Server> cw_http = xhttp::NewDefaultServer(
        static_cast<int>(cfg.ClusterWideVirtualEnvironmentPort), cw_scope, http_options);
    // The peer routes go on this server's own mux with the same credentials as the zone-local
    // ones, so a peer signs its calls alike for both.
    MountPeerRoutes(cw_http->GetMux(), cw_env->Env, peer_auth);
    if (core::Error e = cw_http->Listen()) {
      co_return WithPortSetting(
          Errorf("error running cluster wide virtualenv http server, exiting: %w", e),
          "cluster-wide", options.PortSettings.ClusterWide);
    }
    core::Spawn(ServeClusterWideHTTP(cw_http));
    // The server gets up to 30 seconds to close, and then the environment and its registry share
    // up to 60, so the budgets add up to 90 seconds.
    core::Spawn(
        ClosePeerEnvironmentAfter(shutdown_completed, *cw_env, cw_http, std::chrono::seconds(30)));
  }

  // 22. Stream-processor pipelines: the static one, or the managed ones of the pipelines role.
  PipelinesDeps pd;
  // Pipelines end when shutdown begins, while the Kafka server is still running.
  pd.shutdown = shutdown_initiated;
  pd.store = store;
  pd.stream = stream;
  pd.agents = agents;
  // The last step: its error is returned as it is, since StartPipelines has already said which
  // kind of pipeline failed.
  if (core::Error e = co_await StartPipelines(cfg, scope, std::move(pd))) co_return e;
  co_return core::Error();
}

}  // namespace vt::agent
