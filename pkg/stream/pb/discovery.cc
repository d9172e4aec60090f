/*
 * Builds the tags, services and traffic figures of a heartbeat, and picks peer addresses and Kafka
 * agents out of discovery answers. The roles steer the sending side: each one adds a tag set, and
 * without a proxy role no service is listed. The reading side walks heartbeats and their services
 * in the order given and matches them by protocol. Only ConnectionStatsDeltas keeps state, namely
 * the totals of its previous call.
 */
#include "pkg/stream/pb/discovery.h"

namespace vt::stream::pb {

using servicediscoverypb::Heartbeat;
using servicediscoverypb::Tags;

namespace {

std::string Tag(std::string_view key, std::string_view value) {
  std::string t(key);
  t += ':';
  t += value;
  return t;
}

// The role tag comes first; an empty group adds no second tag, rather than one with an empty
// value.
Tags Set(std::string_view key, std::string_view value, std::string_view group) {
  Tags t;
  t.add_tag(Tag(key, value));
  if (!group.empty()) t.add_tag(Tag("nodepool-group", group));
  return t;
}

// A colon in the host marks an IPv6 address, which needs brackets so that the port can be told
// from its last group. A plain name such as "kafka-b" with 9092 becomes "kafka-b:9092".
std::string JoinHostPort(std::string_view host, uint64_t port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out = "[" + std::string(host) + "]";
  } else {
    out = std::string(host);
  }
  return out + ":" + std::to_string(port);
}

}  // namespace

std::vector<Tags> HeartbeatTags(const HeartbeatRoles& roles, std::string_view agent_group) {
  std::vector<Tags> out;
  // The full proxy role covers the two narrower ones, so they are looked at only without it; proxy
  // with proxy_consume gives a single "proxy-all" set.
  if (roles.proxy) {
    out.push_back(Set("proxy-role", "proxy-all", agent_group));
  } else {
    if (roles.proxy_consume) out.push_back(Set("proxy-role", "proxy-consume", agent_group));
    if (roles.proxy_produce) out.push_back(Set("proxy-role", "proxy-produce", agent_group));
  }
  if (roles.jobs) out.push_back(Set("role-jobs", "true", agent_group));
  if (roles.pipelines) out.push_back(Set("role-pipelines", "true", agent_group));
  return out;
}

Tags PeerResolverTags(std::string_view agent_group) {
  // Made by the same helper as the announced sets, so it equals what an agent with proxy_consume
  // in the same group announces.
  return Set("proxy-role", "proxy-consume", agent_group);
}

std::vector<Heartbeat::Service> HeartbeatServices(const HeartbeatRoles& roles,
                                                  const ServiceEndpoints& e) {
  std::vector<Heartbeat::Service> out;
  // Even an enabled Kafka listener is not announced without a proxy role.
  if (!roles.AnyProxy()) return out;
  Heartbeat::Service local;
  local.set_port(e.http_port);
  local.set_protocol(Heartbeat::VIRTUALENV_ZONE_LOCAL);
  out.push_back(local);
  if (e.cluster_wide_enabled) {
    Heartbeat::Service wide;
    wide.set_port(e.cluster_wide_port);
    wide.set_protocol(Heartbeat::VIRTUALENV_CLUSTER_WIDE);
    out.push_back(wide);
  }
  if (e.kafka_enabled) {
    Heartbeat::Service kafka;
    kafka.set_port(e.kafka_port);
    kafka.set_protocol(Heartbeat::KAFKA);
    // When this is empty, PeerAddresses falls back to the host of the heartbeat.
    kafka.set_host_override(e.kafka_host_override);
    out.push_back(kafka);
  }
  return out;
}

Heartbeat::ConnectionStats ConnectionStatsDeltas::Next(uint64_t current_connections,
                                                       uint64_t bytes_written,
                                                       uint64_t bytes_read) {
  Heartbeat::ConnectionStats s;
  s.set_current_num_connections(current_connections);
  s.set_cumulative_num_bytes_written(bytes_written);
  s.set_cumulative_num_bytes_read(bytes_read);
  // The totals only grow; a smaller figure (a reset tracker) reports no growth.
  s.set_delta_num_bytes_written(bytes_written >= written_ ? bytes_written - written_ : 0);
  s.set_delta_num_bytes_read(bytes_read >= read_ ? bytes_read - read_ : 0);
  // Stored only after both deltas are taken, and also after a drop. If the total goes from 9096 to
  // 100 the delta is 0, and a following 150 then gives 50.
  written_ = bytes_written;
  read_ = bytes_read;
  return s;
}

std::vector<std::string> PeerAddresses(const servicediscoverypb::DiscoverResponse& resp,
                                       Heartbeat::Protocol protocol) {
  std::vector<std::string> out;
  for (const Heartbeat& hb : resp.heartbeats()) {
    for (const Heartbeat::Service& svc : hb.services()) {
      if (svc.protocol() != protocol) continue;
      out.push_back(
          JoinHostPort(svc.host_override().empty() ? hb.host() : svc.host_override(), svc.port()));
      // Stops at the first match, so an agent that lists the protocol twice still yields one
      // address.
      break;
    }
  }
  return out;
}

bool HasKafkaAgentInZone(const servicediscoverypb::DiscoverResponse& resp, std::string_view zone) {
  for (const Heartbeat& hb : resp.heartbeats()) {
    // The match is exact, and an agent of the zone without Kafka does not end the search, since a
    // later one may offer it.
    if (hb.availability_zone() != zone) continue;
    for (const Heartbeat::Service& svc : hb.services()) {
      if (svc.protocol() == Heartbeat::KAFKA) return true;
    }
  }
  return false;
}

}  // namespace vt::stream::pb
