#pragma once

// The discovery source of the interzone check: the agents that the control plane lists in a
// client's availability zone, cached per zone and refreshed in the background.

#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/kafka/server/kafka_handler.h"
#include "pkg/kafka/server/server_config.h"
#include "pkg/stream/pb/service_discovery.pb.h"

namespace vt::kafka::server {

// The agent-pool call the balancer makes.
class AgentDiscoverer {
 public:
  virtual ~AgentDiscoverer() = default;
  virtual core::Task<core::Result<servicediscoverypb::DiscoverResponse>> Discover(
      core::Context ctx, servicediscoverypb::DiscoverRequest req) = 0;
};

class AgentPoolDedicatedBalancer final
    : public Balancer,
      public std::enable_shared_from_this<AgentPoolDedicatedBalancer> {
 public:
  // The zone text comes from client IDs: the cache keeps at most this many zones.
  static constexpr size_t kMaxZones = 1024;
  static constexpr size_t kMaxConcurrentRefreshes = 5;

  AgentPoolDedicatedBalancer(instrumentation::Scope scope, std::shared_ptr<AgentDiscoverer> client,
                             core::Duration refresh_after, bool test_mode, core::Clock& clock);

  bool Enabled() const override { return true; }
  core::Task<core::Result<servicediscoverypb::DiscoverResponse>> GetDiscoverResponse(
      core::Context ctx, common::KafkaClientIDFeatures features) override;

  struct Entry;

 private:
  static core::Task<void> Load(std::shared_ptr<AgentPoolDedicatedBalancer> self, std::string zone,
                               std::shared_ptr<Entry> e);
  void Touch(const std::string& zone);

  instrumentation::Scope scope_;
  std::shared_ptr<AgentDiscoverer> client_;
  const core::Duration refresh_after_;
  const bool test_mode_;
  core::Clock& clock_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> entries_;
  std::list<std::string> lru_;
  size_t refreshing_ = 0;
};

// "error validating agent discovery cache refresh policy: %v" for a non-positive refresh period.
core::Result<std::shared_ptr<Balancer>> NewAgentPoolDedicatedBalancer(
    instrumentation::Scope scope, std::shared_ptr<AgentDiscoverer> client,
    const ServerConfig& config, core::Clock& clock = core::SystemClock());

}  // namespace vt::kafka::server
