#pragma once

// The compaction job handler: runs one compaction job that the control plane planned. It opens
// every input file as a stream, plans the merge, opens one new segment file per output lane that
// receives data, lets the merger copy the batches, closes the uploads and returns a job output
// that tells the control plane, for every copied batch, where it now lives. It changes no
// metadata itself, and a failed job leaves its inputs untouched and uploads nothing.

#include <boost/asio/thread_pool.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pkg/blob/store.h"
#include "pkg/compaction/input_checks.h"
#include "pkg/core/clock.h"
#include "pkg/ids/ids.h"
#include "pkg/instrumentation/scope.h"
#include "pkg/jobs/types/handler.h"
#include "pkg/stream/pb/segment.pb.h"
#include "pkg/xsync/weighted.h"

namespace vt::compaction {

// Bytes that the running compactions of one agent share (scratch, pages, key sets, input and
// upload buffers); a job that needs more than all of it is refused.
inline constexpr int64_t kDefaultMemoryBudgetBytes = int64_t{1} << 30;

// What the first-pass key set of a compacted-topic merge with this byte budget holds at its
// fullest: its keys with the hash table's own overhead and growth, and its bitmaps.
int64_t KeySetBytes(int64_t budget);

struct HandlerConfig {
  // Bucket of every output file, also reported in the output.
  std::string BucketURL;
  segmentpb::CompressionType CompressionType = segmentpb::UNKNOWN_COMPRESSION_TYPE;
  // Check the virtual cluster ID of every input page.
  bool EnableTenantSafetyGuardsAtCompaction = false;
  // The buckets input files may be read from: the agent's own. A job naming another is refused.
  std::vector<std::string> InputBucketURLs;
  // 0: kDefaultMemoryBudgetBytes.
  int64_t MemoryBudgetBytes = 0;
  // Merge slices that run at once, each on a thread of the handler's own; 0: 4. A job waits for
  // a free one under its context, and holds none while its outputs wait for throughput, so a
  // paced merge leaves the thread to other jobs. Bucket calls run on the executor's network pool.
  int MergeThreads = 0;
  // The clock that paces the output writers; the system clock when unset.
  core::Clock* Clock = nullptr;
  // The floor under a compacted-topic job's merge buffer; 0 keeps 32 MiB. Only tests that build
  // a handler of their own lower it, to make small key budgets.
  uint32_t MinCompactionBufferBytes = 0;
};

class Handler final : public jobs::types::Handler {
 public:
  static std::shared_ptr<Handler> New(core::Context shutdown, ids::VirtualClusterID vcid,
                                      HandlerConfig cfg, const instrumentation::Scope& scope,
                                      blob::StorePtr store);
  ~Handler() override;

  core::Task<core::Result<agentpoolpb::JobOutput>> HandleStreamJob(
      core::Context ctx, const agentpoolpb::JobInput& job,
      std::shared_ptr<streamclient::StreamClient> client) override;

  const HandlerConfig& config() const { return cfg_; }

 private:
  struct Job;
  Handler(core::Context shutdown, ids::VirtualClusterID vcid, HandlerConfig cfg,
          instrumentation::Scope scope, blob::StorePtr store);

  core::Task<core::Result<agentpoolpb::JobOutput>> Run(Job& job);
  core::Task<core::Error> OpenInputs(Job& job, bool second);
  core::Task<core::Error> OpenOutputs(Job& job);
  core::Task<void> CloseAll(Job& job, bool success);
  // Runs one slice of the merge on a merge thread, once a slot is free.
  core::Task<core::Error> MergeSlice(Job& job, std::function<core::Error()> slice);
  // Waits, by timer, until the output writers have earned back every token they reserved.
  core::Task<core::Error> AwaitThroughput(Job& job);
  void CheckL0(Job& job);
  agentpoolpb::JobOutput Assemble(Job& job, core::Error* err);

  core::Context shutdown_;
  ids::VirtualClusterID vcid_;
  HandlerConfig cfg_;
  instrumentation::Scope scope_;
  blob::StorePtr store_;
  // Runs merges only: a job posts one after taking a slot, so nothing ever queues here.
  std::unique_ptr<boost::asio::thread_pool> pool_;
  xsync::WeightedSemaphore merge_slots_;
  xsync::WeightedSemaphore memory_;
};

}  // namespace vt::compaction
