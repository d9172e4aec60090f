#pragma once

// The dead-file scan of one job: lists the objects under a prefix of the agent's buckets, asks
// the control plane which of the listed segment files are dead and deletes those, at a bounded
// rate and concurrency, within the job's time budget. Only the control plane knows which files
// are dead; a key is deleted only when it is exactly the object key of a file of this cluster.

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/blob/store.h"
#include "pkg/core/clock.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/ratelimit/ratelimiter.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/xsync/weighted.h"

namespace vt::deadscanner {

struct DeadscannerConfig {
  int64_t MinimumAgeSec = 0;   // 0: 7200
  int64_t BatchSize = 0;       // 0: 1000
  int64_t TimeLimitSec = 0;    // 0: 5
  int64_t Concurrency = 0;     // 0: 16
  double RatelimitRate = 0;    // deletes per second; 0: 16
  int64_t RatelimitBurst = 0;  // 0: 16
  std::vector<std::string> BucketURLs;
  core::Clock* NowFn = nullptr;  // the system clock when unset
  // Where listing and deletes run; the shared blocking pool when unset.
  std::shared_ptr<boost::asio::thread_pool> Pool;

  void SetDefaults();
};

struct DeadscannerResult {
  int64_t ErrorCount = 0;
  int64_t ScannedCount = 0;
  int64_t CheckedCount = 0;
  int64_t InvalidCount = 0;
  int64_t DeletedCount = 0;

  void Merge(const DeadscannerResult& o);
};

// The dead-files call of the job's virtual cluster.
using DeadFilesFn = std::function<core::Task<core::Result<streampb::DeadFilesResponse>>(
    core::Context, const streampb::DeadFilesRequest&)>;

// More file IDs than this seen in one scan stop the listing.
inline constexpr size_t kMaxSeenFileIDs = 1'000'000;

class Deadscanner {
 public:
  // Fills the defaults; an empty prefix fails with "prefixKey cannot be empty".
  static core::Result<std::unique_ptr<Deadscanner>> New(DeadscannerConfig cfg,
                                                        instrumentation::Scope scope,
                                                        DeadFilesFn dead_files, std::string prefix,
                                                        std::vector<std::string> directories,
                                                        blob::StorePtr store,
                                                        std::string virtual_cluster_id);

  // Scans every bucket URL in order and adds up the results. A cancelled scan reports an empty
  // result without error.
  core::Task<core::Result<DeadscannerResult>> Run(core::Context ctx);

 private:
  struct Scan;
  explicit Deadscanner(instrumentation::Scope scope) : scope_(std::move(scope)) {}
  core::Task<core::Result<DeadscannerResult>> RunBucket(core::Context ctx,
                                                        const std::string& bucket);
  core::Task<core::Result<DeadscannerResult>> ScanPrefix(core::Context ctx,
                                                         const std::string& bucket,
                                                         const std::string& prefix);
  // Sends the batch to the dead-files call and starts the deletes of the dead; false when it
  // stopped early (the context ended, or the time budget ran out).
  core::Task<core::Result<bool>> CheckBatch(core::Context ctx, std::shared_ptr<Scan> scan);

  DeadscannerConfig cfg_;
  instrumentation::Scope scope_;
  DeadFilesFn dead_files_;
  std::string prefix_;
  std::vector<std::string> directories_;
  blob::StorePtr store_;
  std::string vci_;
  core::Duration minimum_age_{0};
  std::unique_ptr<xsync::WeightedSemaphore> semaphore_;
  std::shared_ptr<ratelimit::Ratelimiter> ratelimiter_;
};

}  // namespace vt::deadscanner
