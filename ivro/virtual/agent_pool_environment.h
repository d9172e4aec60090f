#pragma once

// The peer environments of an agent: a hash-ring registry over the agent pool's discovery, the
// HTTP remote client with its breakers, and the environment itself.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ivro/virtual/environment.h"
#include "ivro/virtual/peer_auth.h"
#include "ivro/virtual/registry/dnsregistry/discovery_resolver.h"
#include "pkg/xhttp/client.h"

namespace vt::ivro::virtual_ {

struct AgentPoolVirtualEnvironmentOptions {
  std::string AgentID;
  registry::dnsregistry::DiscoverFn Discover;
  std::string AvailabilityZone;
  // The agent's zone loader; when set it is asked on every discovery instead.
  std::function<std::string()> ZoneLoader;
  std::optional<std::string> Group;
  // The port of the environment's peer routes; 0, or local discovery, advertises 127.0.0.1.
  int Port = 0;
  bool LocalDiscovery = false;
  // Discovery answers with too few heartbeats are not an error (playground and demo).
  bool IgnoreDiscoveryErrors = false;
  servicediscoverypb::Heartbeat::Protocol Protocol =
      servicediscoverypb::Heartbeat::VIRTUALENV_ZONE_LOCAL;
  // Where this agent serves the environment's peer routes, as its heartbeat announces it: on
  // the ring from the start, so that a lone agent reads through its own region actors.
  std::optional<registry::Address> Self;
  std::shared_ptr<xhttp::Client> HTTPClient;
  // Signs the environment's calls to its peers; the serving side checks the same credentials.
  std::optional<PeerAuthConfig> PeerAuth;
  logging::Logger Logger;
  core::Clock* Clock = &core::SystemClock();
  core::Executor* Executor = &core::Executor::Default();
};

struct AgentPoolVirtualEnvironment {
  std::shared_ptr<Environment> Env;
  std::shared_ptr<registry::Registry> Registry;
};

core::Task<core::Result<AgentPoolVirtualEnvironment>> NewAgentPoolVirtualEnvironment(
    core::Context ctx, AgentPoolVirtualEnvironmentOptions opts);

}  // namespace vt::ivro::virtual_
