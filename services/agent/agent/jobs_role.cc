/*
 * Turns the agent's configuration into that of the job runners and starts them. StartJobsRole
 * fills the start options from the configuration and the dependencies, wraps the two ways a job
 * reaches back into the agent (a stream client by cluster id, and the produce path), and returns
 * the result of StartJobsRunners as it is.
 */
#include "services/agent/agent/jobs_role.h"

#include "pkg/core/sprintf.h"
#include "pkg/kyrel/handler.h"
#include "services/agent/agent/heartbeat.h"

namespace vt::agent {

jobs::JobRunnerConfig JobRunnerConfigFrom(const AgentAppConfig& cfg, int64_t usable_cpus) {
  jobs::JobRunnerConfig jc;
  jc.CompactionBucketURL = cfg.CompactionBucketURL;
  jc.DeadScannerBucketURLs = {cfg.IngestionBucketURL};
  if (cfg.CompactionBucketURL != cfg.IngestionBucketURL) {
    jc.DeadScannerBucketURLs.push_back(cfg.CompactionBucketURL);
  }
  jc.CompressionType = static_cast<segmentpb::CompressionType>(cfg.CompressionType);
  jc.Metrics.DisableConsumerGroupMetrics = cfg.DisableConsumerGroupMetrics;
  jc.Metrics.ConsumerGroupsTagDenyList = cfg.ConsumerGroupsTagDenyList;
  jc.UsableCPUs = usable_cpus;
  return jc;
}

core::Result<std::shared_ptr<jobs::JobRunners>> StartJobsRole(const AgentAppConfig& cfg,
                                                              JobsRoleDeps deps) {
  jobs::StartOptions o;
  o.shutdown = deps.shutdown;
  o.vcid = cfg.VirtualClusterID;
  o.agents = deps.agents;
  // The lambda below captures copies of these two pointers and not deps, so it stays valid after
  // this function has returned.
  auto own = deps.stream;
  auto make = deps.new_stream_client;
  o.streams = streamclient::NewMultiClusterStreamClient(
      [own, make](const ids::VirtualClusterID& id)
          -> core::Result<std::shared_ptr<streamclient::StreamClient>> {
        // The agent's own cluster reuses the client it already has. Another id goes to the
        // factory, and without a factory the caller gets an error, not a client bound to the wrong
        // cluster.
        if (own && own->VirtualClusterID() == id) return own;
        if (!make) return core::Error("no stream client for another virtual cluster");
        return make(id);
      });
  o.scope = deps.scope;
  o.config = JobRunnerConfigFrom(cfg, deps.usable_cpus);
  o.store = deps.store;
  o.cpu = deps.cpu;
  o.version = AgentVersion();
  // The callback captures the shared pointer by value, so the produce handler lives at least as
  // long as the callback that calls it.
  if (deps.produce) {
    std::shared_ptr<kafka::agent::produce::ProduceHandler> produce = deps.produce;
    o.kyrel = std::make_shared<kyrel::Handler>(
        deps.scope, [produce](core::Context ctx, instrumentation::Scope scope,
                              kafka::agent::produce::ProduceWithOffsetRequest req) {
          return produce->ProduceWithOffset(std::move(ctx), std::move(scope), std::move(req));
        });
  }
  return jobs::StartJobsRunners(std::move(o));
}

}  // namespace vt::agent
