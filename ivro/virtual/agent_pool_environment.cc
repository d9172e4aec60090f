/*
 * Builds the peer environment of one agent in three steps: a DNS registry fed by a discovery
 * resolver, an HTTP client for calls to peers, and an Environment that is given both. Two
 * heartbeat protocols are accepted, zone-local and cluster-wide, and the choice decides which zone
 * options the resolver gets, how strict it is about heartbeats and how soon idle actors are
 * collected. The caller receives the environment together with its registry; if the environment
 * cannot be made, the registry is closed again.
 */
#include "ivro/virtual/agent_pool_environment.h"

#include "ivro/virtual/http_client.h"

namespace vt::ivro::virtual_ {

core::Task<core::Result<AgentPoolVirtualEnvironment>> NewAgentPoolVirtualEnvironment(
    core::Context ctx, AgentPoolVirtualEnvironmentOptions opts) {
  using servicediscoverypb::Heartbeat;
  const bool zone_local = opts.Protocol == Heartbeat::VIRTUALENV_ZONE_LOCAL;
  if (!zone_local && opts.Protocol != Heartbeat::VIRTUALENV_CLUSTER_WIDE) {
    co_return core::Error("unhandled virtual environment service protocol: " +
                          Heartbeat::Protocol_Name(opts.Protocol));
  }
  registry::dnsregistry::DiscoveryResolverOptions ropts;
  ropts.Discover = opts.Discover;
  ropts.Protocol = opts.Protocol;
  if (zone_local) {
    ropts.AvailabilityZone = opts.AvailabilityZone;
    ropts.ZoneLoader = opts.ZoneLoader;
  }
  // Too few heartbeats count as an error only for a zone-local pool that leaves
  // IgnoreDiscoveryErrors unset; for cluster-wide, !zone_local is true and turns the error off
  // whatever that option says.
  ropts.DisableErrorIfInsufficientHeartbeats = !zone_local || opts.IgnoreDiscoveryErrors;
  ropts.Group = opts.Group;
  ropts.Logger = opts.Logger.With("module", "agent_resolver");
  ropts.Clock = opts.Clock;

  registry::dnsregistry::DNSRegistryOptions dopts;
  dopts.ResolveEvery = std::chrono::seconds(5);
  dopts.Logger = opts.Logger;
  dopts.AllowFailedInitialDiscovery = true;
  dopts.Self = opts.Self;
  dopts.Clock = opts.Clock;
  dopts.Executor = opts.Executor;
  core::Result<std::shared_ptr<registry::Registry>> reg =
      co_await registry::dnsregistry::NewDNSRegistryFromResolver(
          registry::dnsregistry::NewDiscoveryResolver(ropts), "", dopts);
  if (!reg.ok()) {
    co_return core::Error::Wrap(
        "error creating DNS registry from resolver: " + reg.error().message(), reg.error());
  }

  ClientOptions copts;
  copts.Clock = opts.Clock;
  copts.PeerAuth = opts.PeerAuth;
  std::shared_ptr<RemoteClient> client = NewHTTPClientFromClient(opts.HTTPClient, copts);

  EnvironmentOptions eopts;
  // An agent on localhost advertises 127.0.0.1, so its peers can reach it.
  eopts.Discovery.DiscoveryType =
      opts.LocalDiscovery || opts.Port == 0 ? kDiscoveryTypeLocalhost : kDiscoveryTypeRemote;
  // Port 0 passes the environment's validation only with the localhost type, so the choice above
  // has to force that type for it.
  eopts.Discovery.Port = opts.Port;
  eopts.ForceRemoteProcedureCalls = true;
  eopts.DisableActorsLogging = true;
  eopts.GCActorsAfterDurationWithNoInvocations =
      zone_local ? std::chrono::seconds(60) : std::chrono::seconds(5);
  eopts.Logger = opts.Logger.With("module", "agent_virtual_environment");
  eopts.Clock = opts.Clock;
  eopts.Executor = opts.Executor;
  core::Result<std::shared_ptr<Environment>> env =
      co_await Environment::New(ctx, opts.AgentID, *reg, client, eopts);
  if (!env.ok()) {
    (void)co_await (*reg)->Close(ctx);
    co_return core::Error::Wrap("error creating new virtual environment: " + env.error().message(),
                                env.error());
  }
  AgentPoolVirtualEnvironment out;
  out.Env = *env;
  out.Registry = *reg;
  co_return out;
}

}  // namespace vt::ivro::virtual_
