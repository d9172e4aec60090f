#pragma once

// What the agent puts into its heartbeats, and the check that it can reach its own HTTP server
// through the address it advertises.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/profiling/cpu_sampler.h"
#include "pkg/stream/pb/service_discovery.pb.h"
#include "services/agent/agent/config.h"

namespace vt::agent {

inline constexpr uint32_t kReleaseConstant = 3;

// The discovery host: VELLUMTIDE_DISCOVERY_HOSTNAME_OVERRIDE (trimmed) when set, else the
// advertised host name.
std::string DiscoveryHost(const AgentAppConfig& cfg);

// The peer environments that this agent serves. Discovery must list only what answers, so a
// peer environment is advertised once it is served.
struct ServedPeerEnvironments {
  bool ZoneLocal = false;
  bool ClusterWide = false;
};

// The advertised services: only with a proxy role, the served peer environments, then the Kafka
// listener. A Kafka port override that is not a whole number of at most 2147483647 fails with
// the override's message.
core::Result<std::vector<servicediscoverypb::Heartbeat_Service>> GenerateHeartbeatServices(
    const AgentAppConfig& cfg, ServedPeerEnvironments served);

// The role tag sets, each with the agent group's tag appended when a group is set.
std::vector<servicediscoverypb::Tags> HeartbeatTagsFromConfig(const AgentAppConfig& cfg);

servicediscoverypb::Version AgentVersion();

struct HeartbeatSources {
  std::function<std::string()> Zone;
  std::shared_ptr<const profiling::CPUSampler> CPU;
  // The connection tracker's snapshot (which also becomes the reference for the next deltas).
  std::function<servicediscoverypb::Heartbeat_ConnectionStats()> Connections;
  // Job-runner statistics; absent without the jobs role.
  std::function<servicediscoverypb::JobRunnerStats()> JobRunners;
  std::function<int64_t()> NumVCPU;
  std::string AgentID;
  std::string Host;
  std::vector<servicediscoverypb::Heartbeat_Service> Services;
  std::vector<servicediscoverypb::Tags> Tags;
};

std::function<servicediscoverypb::Heartbeat()> NewHeartbeatLoader(HeartbeatSources sources);

// One GET of http://host:port/v1/status under a 5 s budget.
core::Task<core::Error> CheckStatusWithHost(core::Context ctx, std::string host, int64_t port);

// Up to 10 attempts one second apart; an ended context gives up without error.
core::Task<core::Error> IsAbleToReachItself(core::Context ctx, instrumentation::Scope scope,
                                            std::string host, int64_t port,
                                            core::Clock* clock = nullptr);

}  // namespace vt::agent
