#pragma once

// What an agent announces in its heartbeats (tag sets, services, connection statistics) and
// what it takes from discovery answers (peer addresses, Kafka agents of a zone).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/stream/pb/service_discovery.pb.h"

namespace vt::stream::pb {

struct HeartbeatRoles {
  bool proxy = false;
  bool proxy_consume = false;
  bool proxy_produce = false;
  bool jobs = false;
  bool pipelines = false;
  bool AnyProxy() const { return proxy || proxy_consume || proxy_produce; }
};

// One tag set per role, in the order proxy (or proxy-consume, then proxy-produce), jobs,
// pipelines; with an agent group, "nodepool-group:<group>" is appended to every set.
std::vector<servicediscoverypb::Tags> HeartbeatTags(const HeartbeatRoles& roles,
                                                    std::string_view agent_group);

// The tag set with which the peer resolvers ask for agents: "proxy-role:proxy-consume", then
// "nodepool-group:<group>" when the agent has a group.
servicediscoverypb::Tags PeerResolverTags(std::string_view agent_group);

struct ServiceEndpoints {
  uint64_t http_port = 0;
  bool cluster_wide_enabled = false;
  uint64_t cluster_wide_port = 0;
  bool kafka_enabled = false;
  uint64_t kafka_port = 0;          // already resolved against the port override
  std::string kafka_host_override;  // already trimmed; empty when unset
};

// The announced services: only with a proxy role, zone-local peer environment first, then the
// cluster-wide one when enabled, then the Kafka listener when enabled.
std::vector<servicediscoverypb::Heartbeat::Service> HeartbeatServices(
    const HeartbeatRoles& roles, const ServiceEndpoints& endpoints);

// Turns the connection tracker's running totals into the heartbeat's statistics: the first call
// reports deltas equal to the totals, later calls the growth since the previous call.
class ConnectionStatsDeltas {
 public:
  servicediscoverypb::Heartbeat::ConnectionStats Next(uint64_t current_connections,
                                                      uint64_t bytes_written, uint64_t bytes_read);

 private:
  uint64_t written_ = 0;
  uint64_t read_ = 0;
};

// One "host:port" per heartbeat that offers `protocol`: the port of its first such service and
// that service's host_override, or else the heartbeat's host (IPv6 hosts in brackets).
std::vector<std::string> PeerAddresses(const servicediscoverypb::DiscoverResponse& resp,
                                       servicediscoverypb::Heartbeat::Protocol protocol);

// Whether one of the answer's agents is in `zone` and offers the Kafka listener.
bool HasKafkaAgentInZone(const servicediscoverypb::DiscoverResponse& resp, std::string_view zone);

}  // namespace vt::stream::pb
