/*
 * Turns start options into running job runners. StartJobsRunners fills and checks its own copy of
 * the config, builds the handlers and one dispatch over them, then creates the runners and spawns
 * their loops last, so that an error return leaves no loop running. The loops end on their own,
 * through the shutdown context or an error, and RunRunner decides which endings stop the process.
 * Stats reads the same runner list later and merges its numbers.
 */
#include "pkg/jobs/job_runners.h"

#include "absl/strings/ascii.h"
#include "pkg/core/sprintf.h"
#include "pkg/jobs/handler.h"
#include "pkg/logging/stop.h"
#include "pkg/stream/pb/wire.h"
#include "pkg/xerrors/invariant.h"

namespace vt::jobs {

using core::Error;

namespace {

// Takes the pointer by value so that the coroutine frame owns a share of the runner: it stays
// alive until Run ends, even if the JobRunners object is dropped earlier.
core::Task<void> RunRunner(std::shared_ptr<Runner> r) {
  Error e = co_await r->Run();
  // A run that ends without an error passes quietly too. Cancellation is tested both by kind and
  // by the ErrCanceled value, so either form counts as a normal shutdown.
  if (e && !core::Is(e, core::Kind::kCanceled) && !core::Is(e, core::ErrCanceled())) {
    logging::StopProcess(core::Sprintf("job runner shutdown unexpectedly: %v", e));
  }
}

}  // namespace

void JobRunnerConfig::SetDefaults() {
  if (!Runners.empty()) return;
  for (auto p :
       {agentpoolpb::PRIORITY_HIGH, agentpoolpb::PRIORITY_MEDIUM, agentpoolpb::PRIORITY_LOW}) {
    RunnerOptions o;
    // Each default runner gets the full default budget for UsableCPUs; it is not divided among the
    // three.
    o.MaxConcurrentSlots = DefaultSlots(UsableCPUs);
    o.MinJobPriority = p;
    Runners.push_back(o);
  }
}

Error JobRunnerConfig::Validate() const {
  if (CompactionBucketURL.empty()) return Error("CompactionBucketURL must be set");
  if (DeadScannerBucketURLs.empty()) {
    return Error("DeadScannerBucketURLs must have at least one bucket URL");
  }
  if (CompressionType == segmentpb::UNKNOWN_COMPRESSION_TYPE) {
    return Error("CompressionType must be set");
  }
  // An empty list passes here, which is why SetDefaults has to run before this.
  for (const RunnerOptions& o : Runners) {
    if (Error e = o.Validate()) return core::Errorf("error validating runner options: %w", e);
  }
  return {};
}

servicediscoverypb::JobRunnerStats JobRunners::Stats() const {
  servicediscoverypb::JobRunnerStats out;
  for (const auto& r : runners_) {
    servicediscoverypb::JobRunnerStats s = r->Stats();
    out.set_max_slots(out.max_slots() + s.max_slots());
    for (const auto& [type, e] : s.stats_by_job_type()) {
      // Indexing the map creates a zeroed entry the first time a type is seen. Two runners with 2
      // and 3 running jobs of one type give 5; a type that no runner reports stays absent.
      auto& sum = (*out.mutable_stats_by_job_type())[type];
      sum.set_num_running_jobs(sum.num_running_jobs() + e.num_running_jobs());
      sum.set_num_running_slots(sum.num_running_slots() + e.num_running_slots());
      sum.set_num_completed_jobs(sum.num_completed_jobs() + e.num_completed_jobs());
      sum.set_num_completed_slots(sum.num_completed_slots() + e.num_completed_slots());
    }
  }
  return out;
}

core::Result<std::shared_ptr<JobRunners>> StartJobsRunners(StartOptions opts) {
  JobRunnerConfig& cfg = opts.config;
  cfg.SetDefaults();
  if (Error e = cfg.Validate()) return core::Errorf("error validating config: %w", e);
  // Together with the next check this demands that both flags are equal: guards on with
  // serverless, off without it.
  if (opts.serverless && !opts.enable_tenant_safety_guards_at_compaction) {
    return xerrors::NewInvariantViolation(
        Error("EnableTenantSafetyGuardsXXX flags are mandatory in serverless"));
  }
  if (!opts.serverless && opts.enable_tenant_safety_guards_at_compaction) {
    return xerrors::NewInvariantViolation(
        Error("EnableTenantSafetyGuardsXXX flags are only supported in serverless for now"));
  }
  auto runners = std::shared_ptr<JobRunners>(new JobRunners());
  runners->publish_metrics_ = std::make_shared<publishmetrics::Handler>(
      opts.scope, cfg.Metrics, opts.vcid.String(), opts.clock ? *opts.clock : core::SystemClock());
  compaction::HandlerConfig cc;
  cc.BucketURL = cfg.CompactionBucketURL;
  cc.CompressionType = cfg.CompressionType;
  cc.EnableTenantSafetyGuardsAtCompaction = opts.enable_tenant_safety_guards_at_compaction;
  // Inputs are read only from the agent's own buckets.
  cc.InputBucketURLs = cfg.DeadScannerBucketURLs;
  // The compaction bucket is added once. Scanner buckets {a, b} with compaction bucket b stay {a,
  // b}; with c they become {a, b, c}. The dead scanner below still gets the configured list
  // without the addition.
  if (std::find(cc.InputBucketURLs.begin(), cc.InputBucketURLs.end(), cfg.CompactionBucketURL) ==
      cc.InputBucketURLs.end()) {
    cc.InputBucketURLs.push_back(cfg.CompactionBucketURL);
  }
  runners->compaction_ =
      compaction::Handler::New(opts.shutdown, opts.vcid, cc, opts.scope, opts.store);
  runners->dead_scanner_ = std::make_shared<deadscanner::Handler>(
      opts.scope, deadscanner::HandlerConfig{cfg.DeadScannerBucketURLs}, opts.store);
  types::HandlerPtr dispatch = NewHandler(runners->compaction_, runners->dead_scanner_,
                                          runners->publish_metrics_, opts.kyrel);
  for (const RunnerOptions& o : cfg.Runners) {
    std::vector<logging::Attr> tags;
    tags.push_back(logging::StringAttr("module", "jobs_runner"));
    tags.push_back(
        logging::StringAttr("job_runner_minimum_priority",
                            absl::AsciiStrToLower(stream::pb::EnumText(o.MinJobPriority))));
    instrumentation::Scope scope = opts.scope.WithLoggerTags(tags).WithMetricTags(tags);
    RunnerDeps deps;
    deps.handler = dispatch;
    deps.agents = opts.agents;
    deps.streams = opts.streams;
    deps.cpu = opts.cpu;
    deps.version = opts.version;
    deps.clock = opts.clock;
    auto r = Runner::New(opts.shutdown, std::move(deps), scope, o);
    // Returning here is possible without stopping anything, because no runner is spawned until all
    // of them exist.
    if (!r.ok()) return core::Errorf("error creating new job runner: %w", r.error());
    runners->runners_.push_back(*r);
  }
  for (const auto& r : runners->runners_) core::Spawn(RunRunner(r));
  return runners;
}

}  // namespace vt::jobs
