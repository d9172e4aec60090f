/*
 * Turns a dead-file-scan job into one Deadscanner run and its counts into the job's output. The
 * job supplies the limits, key prefix and directories, while the buckets, store, clock and thread
 * pool belong to the handler and serve each job it gets. A failed step ends the job with a wrapped
 * error and no partial counts.
 */
#include "pkg/deadscanner/handler.h"

#include "pkg/core/sprintf.h"
#include "pkg/deadscanner/deadscanner.h"
#include "pkg/stream/pb/jobs.h"

namespace vt::deadscanner {

// The clock is kept by reference, so it must outlive the handler. The pool is created once and
// shared, so scans running at the same time compete for its threads.
Handler::Handler(const instrumentation::Scope& scope, HandlerConfig cfg, blob::StorePtr store,
                 core::Clock& now)
    : scope_(scope.WithLoggerTags({logging::StringAttr("module", "deadscanner_handler")})),
      cfg_(std::move(cfg)),
      store_(std::move(store)),
      now_(now),
      pool_(std::make_shared<boost::asio::thread_pool>(kBucketCallThreads)) {}

core::Task<core::Result<agentpoolpb::JobOutput>> Handler::HandleStreamJob(
    core::Context ctx, const agentpoolpb::JobInput& job,
    std::shared_ptr<streamclient::StreamClient> client) {
  // job is a reference and is read again after the scan for its ID and priority, so the caller
  // must keep it alive until the task has finished.
  const agentpoolpb::DeadscannerJobInput& in = job.deadscanner_job();
  auto settings = stream::pb::DeadscannerSettingsOf(in);
  if (!settings.ok()) co_return core::Errorf("NewDeadscanner failed, err: %w", settings.error());
  DeadscannerConfig cfg;
  cfg.MinimumAgeSec = settings->minimum_age_sec;
  cfg.BatchSize = settings->batch_size;
  cfg.Concurrency = settings->concurrency;
  cfg.RatelimitRate = settings->ratelimit_rate;
  cfg.RatelimitBurst = settings->ratelimit_burst;
  cfg.BucketURLs = cfg_.BucketURLs;
  cfg.NowFn = &now_;
  cfg.Pool = pool_;
  // Capturing the shared pointer by value keeps the client alive as long as the scanner holds this
  // function. The request is only borrowed, so it must live until the returned task completes.
  DeadFilesFn dead_files = [client](core::Context c, const streampb::DeadFilesRequest& req)
      -> core::Task<core::Result<streampb::DeadFilesResponse>> {
    co_return co_await client->DeadFiles(c, req);
  };
  std::vector<std::string> dirs(in.bucket_directores().begin(), in.bucket_directores().end());
  auto scanner =
      Deadscanner::New(cfg, scope_.WithLoggerTags({logging::StringAttr("job_id", job.job_id())}),
                       std::move(dead_files), in.bucket_prefix(), std::move(dirs), store_,
                       client->VirtualClusterID().String());
  if (!scanner.ok()) co_return core::Errorf("NewDeadscanner failed, err: %w", scanner.error());
  // The scanner is owned by this coroutine's frame and therefore stays alive while Run is
  // suspended.
  auto res = co_await (*scanner)->Run(ctx);
  // Single refused deletes do not end up here; they come back in ErrorCount of a successful
  // result.
  if (!res.ok()) co_return core::Errorf("deadscanner HandleStreamJob failed, err: %w", res.error());
  agentpoolpb::JobOutput out;
  out.set_job_type(agentpoolpb::DEADSCANNER_JOB_TYPE);
  out.set_job_id(job.job_id());
  out.set_job_priority(job.job_priority());
  auto* r = out.mutable_deadscanner_result();
  r->set_scanned_count(res->ScannedCount);
  r->set_checked_count(res->CheckedCount);
  r->set_invalid_count(res->InvalidCount);
  r->set_deleted_count(res->DeletedCount);
  r->set_error_count(res->ErrorCount);
  co_return out;
}

}  // namespace vt::deadscanner
