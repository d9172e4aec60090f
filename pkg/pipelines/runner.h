#pragma once

// The managed-pipeline runner of an agent with the `pipelines` role. Every PollInterval it reads
// the pipeline state, the number of pipeline agents and whether SASL is required; when one of
// them changed (the state by its version only) it stops every instance it runs and starts, for
// every runnable pipeline, the instances that fall to this agent. An instance whose build failed,
// or whose run ended with an error, is built again at the next poll.
//
// Everything the runner holds belongs to its loop task: no lock, and nothing else touches it.
// The first poll comes one PollInterval after Run.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/pipelines/build.h"
#include "pkg/pipelines/fetch_state.h"
#include "pkg/pipelines/state.h"
#include "pkg/stream/pb/service_discovery.pb.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/streamclient/stream_client.h"

namespace vt::pipelines {

struct ManagedMorvaPipelinesOptions {
  core::Duration PollInterval{0};     // 10 s when zero
  core::Duration ShutdownTimeout{0};  // 30 s when zero: the time to stop one instance
  bool ForceEnableSASL = false;       // SASL counts as required without asking
  int64_t KafkaPort = 0;              // 9092 when zero
  ManagedRestrictions Restrictions;
  core::Clock* Clock = nullptr;  // the system clock when unset
  // Called by the loop task after every poll.
  struct PollReport {
    size_t instances = 0;       // built (running, or ended by a failed run)
    uint64_t applications = 0;  // so far
  };
  std::function<void(const PollReport&)> AfterPoll;

  void SetDefaults();
  core::Error Validate() const;
};

class PipelinesStateFetcher {
 public:
  virtual ~PipelinesStateFetcher() = default;
  virtual core::Task<core::Result<FetchedState>> Get(core::Context ctx) = 0;
};

class DiscoveryStateFetcher {
 public:
  virtual ~DiscoveryStateFetcher() = default;
  virtual core::Task<core::Result<servicediscoverypb::DiscoverResponse>> Discover(
      core::Context ctx, const servicediscoverypb::DiscoverRequest& req) = 0;
};

struct FetchedClusterConfig {
  streampb::DescribeClusterResponse config;
  bool found = false;
};
class ClusterConfigFetcher {
 public:
  virtual ~ClusterConfigFetcher() = default;
  virtual core::Task<core::Result<FetchedClusterConfig>> Get(core::Context ctx) = 0;
};

// The state item through the control plane's stream client.
class controlPlaneFetcher final : public PipelinesStateFetcher {
 public:
  explicit controlPlaneFetcher(std::shared_ptr<streamclient::StreamClient> client)
      : streamclient_(std::move(client)) {}
  core::Task<core::Result<FetchedState>> Get(core::Context ctx) override;

 private:
  std::shared_ptr<streamclient::StreamClient> streamclient_;
};

// DescribeCluster through the stream client: found when the configuration has an entry.
class controlPlaneClusterConfigFetcher final : public ClusterConfigFetcher {
 public:
  explicit controlPlaneClusterConfigFetcher(std::shared_ptr<streamclient::StreamClient> client)
      : streamclient_(std::move(client)) {}
  core::Task<core::Result<FetchedClusterConfig>> Get(core::Context ctx) override;

 private:
  std::shared_ptr<streamclient::StreamClient> streamclient_;
};

// The agent-pool client as the source of the agent count.
class AgentsPoolDiscovery final : public DiscoveryStateFetcher {
 public:
  explicit AgentsPoolDiscovery(std::shared_ptr<streamclient::AgentsPoolClient> client)
      : client_(std::move(client)) {}
  core::Task<core::Result<servicediscoverypb::DiscoverResponse>> Discover(
      core::Context ctx, const servicediscoverypb::DiscoverRequest& req) override {
    co_return co_await client_->Discover(ctx, req);
  }

 private:
  std::shared_ptr<streamclient::AgentsPoolClient> client_;
};

// Resolves this agent's availability zone: the zone, or an error.
using AZLoader =
    std::function<core::Task<std::pair<std::string, core::Error>>(core::Context, logging::Logger)>;

// Instances of one pipeline on this agent from the agent target, the cluster target and the
// number of pipeline agents (at most one target is set).
int64_t InstancesOnThisAgent(int64_t agent_target, int64_t cluster_target, int64_t agents);

class ManagedMorvaPipelines : public std::enable_shared_from_this<ManagedMorvaPipelines> {
 public:
  // "error validating ManagedMorvaPipelinesOptions: %w" for invalid options.
  static core::Result<std::shared_ptr<ManagedMorvaPipelines>> New(
      instrumentation::Scope scope, std::shared_ptr<PipelinesStateFetcher> state,
      std::shared_ptr<DiscoveryStateFetcher> discovery,
      std::shared_ptr<ClusterConfigFetcher> cluster_config, AZLoader az_loader,
      ManagedMorvaPipelinesOptions opts);

  // Starts the poll loop in a task of its own and returns at once. At the end of `shutdown` the
  // loop ends; the instances keep running until the process stops them.
  void Run(core::Context shutdown);

  struct Instance;

  ManagedMorvaPipelines(instrumentation::Scope scope, std::shared_ptr<PipelinesStateFetcher> state,
                        std::shared_ptr<DiscoveryStateFetcher> discovery,
                        std::shared_ptr<ClusterConfigFetcher> cluster_config, AZLoader az_loader,
                        ManagedMorvaPipelinesOptions opts);

 private:
  core::Task<void> loop(core::Context shutdown);
  core::Task<void> poll(core::Context shutdown);
  core::Task<core::Result<int64_t>> getNumAgentsAbleToRunPipelines(core::Context ctx);
  core::Task<core::Result<bool>> determineIfSASLIsRequired(core::Context ctx);
  bool shouldReapplyState(const core::Context& ctx, const State& polled, int64_t agents, bool sasl);
  core::Task<void> reapplyState(core::Context shutdown, State polled, int64_t agents, bool sasl);
  core::Task<void> restartFailedInstances(core::Context shutdown);
  core::Task<void> stopExistingPipelines(core::Context ctx);
  core::Task<void> startInstance(core::Context shutdown, std::shared_ptr<Instance> inst);

  instrumentation::Scope scope;
  std::shared_ptr<PipelinesStateFetcher> pipelineStateFetcher;
  std::shared_ptr<DiscoveryStateFetcher> discoveryFetcher;
  std::shared_ptr<ClusterConfigFetcher> clusterConfigFetcher;
  AZLoader azLoader;
  ManagedMorvaPipelinesOptions opts;
  core::Clock* clock_;

  // The applied triple; currState is absent before the first application.
  std::optional<State> currState;
  int64_t numPipelinesAgents = 0;
  bool saslRequired = false;
  std::vector<std::shared_ptr<Instance>> currPipelines;
  uint64_t applications_ = 0;
};

}  // namespace vt::pipelines
