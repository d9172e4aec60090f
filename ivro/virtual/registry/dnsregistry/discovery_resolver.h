#pragma once

// Lists an environment's peers through the agent pool's discovery: one Discover per lookup,
// answering the agents whose heartbeat lists a service of the environment's protocol.

#include <functional>
#include <optional>
#include <string>

#include "ivro/virtual/registry/dnsregistry/dns_registry.h"
#include "pkg/stream/pb/service_discovery.pb.h"

namespace vt::ivro::registry::dnsregistry {

using DiscoverFn = std::function<core::Task<core::Result<servicediscoverypb::DiscoverResponse>>(
    core::Context ctx, servicediscoverypb::DiscoverRequest req)>;

struct DiscoveryResolverOptions {
  DiscoverFn Discover;
  // VIRTUALENV_ZONE_LOCAL or VIRTUALENV_CLUSTER_WIDE.
  servicediscoverypb::Heartbeat::Protocol Protocol =
      servicediscoverypb::Heartbeat::VIRTUALENV_ZONE_LOCAL;
  // The agent's own zone, asked for by the zone-local environment; none for the cluster-wide.
  std::string AvailabilityZone;
  // When set, asked on every lookup instead of AvailabilityZone (a zone resolved late is used
  // from then on).
  std::function<std::string()> ZoneLoader;
  bool DisableErrorIfInsufficientHeartbeats = false;
  // The agent's group; adds "nodepool-group:<group>" to the tag set.
  std::optional<std::string> Group;
  logging::Logger Logger;
  core::Clock* Clock = &core::SystemClock();
};

// Where a heartbeat says its server of `protocol` answers: the first such service's host
// override, or the heartbeat's host when it has none, and the service's port. Nothing when the
// heartbeat lists no such service.
std::optional<Address> ServiceAddress(const servicediscoverypb::Heartbeat& hb,
                                      servicediscoverypb::Heartbeat::Protocol protocol);

// The host name given to Lookup is ignored. Each lookup has 10 s.
std::shared_ptr<DNSResolver> NewDiscoveryResolver(DiscoveryResolverOptions opts);

}  // namespace vt::ivro::registry::dnsregistry
