#pragma once

// The job runners of an agent with the jobs role: by default three, one per minimum priority
// (high, medium, low), each with its own slot budget and its own polls, all handing jobs to one
// dispatch over the compaction, dead-file-scan, metrics-publishing and kyrel handlers.

#include <memory>
#include <string>
#include <vector>

#include "pkg/blob/store.h"
#include "pkg/compaction/handler.h"
#include "pkg/deadscanner/handler.h"
#include "pkg/jobs/job_runner.h"
#include "pkg/publishmetrics/handler.h"

namespace vt::jobs {

struct JobRunnerConfig {
  publishmetrics::PublishMetricsConfig Metrics;
  std::string CompactionBucketURL;
  std::vector<std::string> DeadScannerBucketURLs;
  segmentpb::CompressionType CompressionType = segmentpb::UNKNOWN_COMPRESSION_TYPE;
  std::vector<RunnerOptions> Runners;
  // Usable CPUs, for the default slot budget.
  int64_t UsableCPUs = 1;

  // Only when Runners is empty: high, medium and low, each with the default slots.
  void SetDefaults();
  core::Error Validate() const;
};

struct StartOptions {
  core::Context shutdown;
  ids::VirtualClusterID vcid;
  std::shared_ptr<streamclient::AgentsPoolClient> agents;
  std::shared_ptr<streamclient::MultiClusterStreamClient> streams;
  instrumentation::Scope scope{logging::NewNoopLogger(),
                               std::make_shared<instrumentation::NoopMetrics>(), nullptr};
  JobRunnerConfig config;
  blob::StorePtr store;
  bool enable_tenant_safety_guards_at_compaction = false;
  // Whether the process runs as a serverless deployment; no agent sets it.
  bool serverless = false;
  // The replication handler, built over the agent's Kafka request handler; none without it
  // (kyrel jobs are then refused).
  types::HandlerPtr kyrel;
  std::shared_ptr<profiling::CPUSampler> cpu;
  servicediscoverypb::Version version;
  core::Clock* clock = nullptr;
};

class JobRunners {
 public:
  JobRunners() = default;
  explicit JobRunners(std::vector<std::shared_ptr<Runner>> runners)
      : runners_(std::move(runners)) {}
  // Sums the statistics of all runners.
  servicediscoverypb::JobRunnerStats Stats() const;
  const std::vector<std::shared_ptr<Runner>>& runners() const { return runners_; }
  const std::shared_ptr<compaction::Handler>& compaction() const { return compaction_; }
  const std::shared_ptr<deadscanner::Handler>& dead_scanner() const { return dead_scanner_; }
  const std::shared_ptr<publishmetrics::Handler>& publish_metrics() const {
    return publish_metrics_;
  }

 private:
  friend core::Result<std::shared_ptr<JobRunners>> StartJobsRunners(StartOptions opts);
  std::vector<std::shared_ptr<Runner>> runners_;
  std::shared_ptr<compaction::Handler> compaction_;
  std::shared_ptr<deadscanner::Handler> dead_scanner_;
  std::shared_ptr<publishmetrics::Handler> publish_metrics_;
};

// Fills defaults, validates ("error validating config: %w"), builds the handlers and the
// dispatch, and starts one runner per option. A runner that ends with an error other than
// cancellation stops the process with "job runner shutdown unexpectedly: %v".
core::Result<std::shared_ptr<JobRunners>> StartJobsRunners(StartOptions opts);

}  // namespace vt::jobs
