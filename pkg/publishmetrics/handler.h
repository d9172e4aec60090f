#pragma once

// The metrics-publishing job: carries a snapshot of the control plane's state of a virtual
// cluster (consumer groups, topics, files) to this agent, which sets it as gauges of its metrics
// client. Series of an earlier snapshot that the newest no longer holds are dropped, so that a
// deleted group or topic leaves the exposition.

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/jobs/types/handler.h"

namespace vt::publishmetrics {

struct PublishMetricsConfig {
  // No consumer-group gauges.
  bool DisableConsumerGroupMetrics = false;
  // Tag keys left out of the consumer-group and topic tags ("consumer_group", "topic",
  // "partition").
  std::vector<std::string> ConsumerGroupsTagDenyList;
  // No gauges at all.
  bool DisableAllMetrics = false;
};

struct GaugeToPush {
  std::string name;
  instrumentation::TagSet tags;
  double value = 0;
};

// The gauges of one snapshot, in the order they are set.
std::vector<GaugeToPush> BuildGauges(const agentpoolpb::PublishVirtualClusterMetricsJobInput& in,
                                     const std::string& virtual_cluster_id,
                                     const PublishMetricsConfig& cfg);

class Handler final : public jobs::types::Handler {
 public:
  Handler(const instrumentation::Scope& scope, PublishMetricsConfig cfg, std::string vci,
          core::Clock& clock = core::SystemClock());

  core::Task<core::Result<agentpoolpb::JobOutput>> HandleStreamJob(
      core::Context ctx, const agentpoolpb::JobInput& job,
      std::shared_ptr<streamclient::StreamClient> client) override;

  const PublishMetricsConfig& config() const { return cfg_; }

 private:
  void DropSeriesNotIn(const std::string& vci, const std::vector<GaugeToPush>& gauges);

  instrumentation::Scope scope_;
  PublishMetricsConfig cfg_;
  std::string vci_;
  core::Clock& clock_;
  std::mutex mu_;
  // Per virtual cluster, the series of the last snapshot published whole.
  std::map<std::string, std::map<std::pair<std::string, std::string>, instrumentation::TagSet>>
      published_;
};

}  // namespace vt::publishmetrics
