#pragma once

// The jobs role of the agent: the job runners' configuration from the agent's, and their start.

#include <memory>

#include "pkg/blob/store.h"
#include "pkg/jobs/job_runners.h"
#include "pkg/kafka/agent/produce/produce.h"
#include "services/agent/agent/config.h"

namespace vt::agent {

// Default runners (one per priority, their slots from the usable CPUs), the compaction bucket,
// the dead-file scan over the ingestion bucket and the compaction bucket when it differs, the
// storage compression, and the metrics switches and tag deny list.
jobs::JobRunnerConfig JobRunnerConfigFrom(const AgentAppConfig& cfg, int64_t usable_cpus);

struct JobsRoleDeps {
  explicit JobsRoleDeps(instrumentation::Scope s) : scope(std::move(s)) {}
  core::Context shutdown;
  instrumentation::Scope scope;
  std::shared_ptr<streamclient::AgentsPoolClient> agents;
  // The stream client of the agent's own virtual cluster; clients of other clusters are made
  // when a job names one.
  std::shared_ptr<streamclient::StreamClient> stream;
  std::function<core::Result<std::shared_ptr<streamclient::StreamClient>>(
      const ids::VirtualClusterID&)>
      new_stream_client;
  blob::StorePtr store;
  std::shared_ptr<profiling::CPUSampler> cpu;
  int64_t usable_cpus = 1;
  // The agent's produce path; replication jobs are refused without it.
  std::shared_ptr<kafka::agent::produce::ProduceHandler> produce;
};

core::Result<std::shared_ptr<jobs::JobRunners>> StartJobsRole(const AgentAppConfig& cfg,
                                                              JobsRoleDeps deps);

}  // namespace vt::agent
