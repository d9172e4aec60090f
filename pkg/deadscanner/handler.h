#pragma once

// The dead-file-scan job handler: builds a Deadscanner for the job over the agent's buckets, runs
// it and reports its counts.

#include <boost/asio/thread_pool.hpp>
#include <memory>
#include <string>
#include <vector>

#include "pkg/blob/store.h"
#include "pkg/core/clock.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/jobs/types/handler.h"

namespace vt::deadscanner {

struct HandlerConfig {
  // The buckets the scan lists; the job's own bucket_url is not used.
  std::vector<std::string> BucketURLs;
};

class Handler final : public jobs::types::Handler {
 public:
  Handler(const instrumentation::Scope& scope, HandlerConfig cfg, blob::StorePtr store,
          core::Clock& now = core::SystemClock());

  core::Task<core::Result<agentpoolpb::JobOutput>> HandleStreamJob(
      core::Context ctx, const agentpoolpb::JobInput& job,
      std::shared_ptr<streamclient::StreamClient> client) override;

  const HandlerConfig& config() const { return cfg_; }

  // Threads of the pool on which the scans' bucket calls run: they wait on the network, so they
  // keep off the shared blocking pool.
  static constexpr int kBucketCallThreads = 16;

 private:
  instrumentation::Scope scope_;
  HandlerConfig cfg_;
  blob::StorePtr store_;
  core::Clock& now_;
  std::shared_ptr<boost::asio::thread_pool> pool_;
};

}  // namespace vt::deadscanner
