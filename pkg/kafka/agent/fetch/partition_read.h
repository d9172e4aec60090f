#pragma once
// Reads one partition for one fetch attempt and encodes its records as one Kafka record batch.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/record_batch.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/filecache/file_cache.h"
#include "pkg/filecache/footer_cache.h"
#include "pkg/instrumentation/metrics.h"
#include "pkg/kafka/agent/fetch/aborted.h"
#include "pkg/kafka/agent/fetch/encode.h"
#include "pkg/kafka/agent/fetch/fetch_limiter.h"
#include "pkg/kafka/agent/fetch/partition_iterator.h"
#include "pkg/kafka/agent/fetch/pointers.h"
#include "pkg/kafka/types/kafka_error.h"
#include "pkg/stream/pb/stream.pb.h"
#include "pkg/stream/segment/page_iter.h"
#include "pkg/stream/segment/record_iter.h"
#include "pkg/xsync/leaky_pool.h"

namespace vt::kafka::agent::fetch {

// The byte budget and counters shared by the partitions of one attempt.
class AggregateFetchState {
 public:
  explicit AggregateFetchState(int64_t remaining) : remaining_(remaining) {}
  int64_t remainingTotalBytes() const;
  int64_t readTotalUncompressedBytes() const;
  int64_t readTotalCompressedBytes() const;
  void incReadTotalUncompressedBytes(int64_t n);
  void incReadTotalCompressedBytes(int64_t n);
  // Returns whether the budget was exceeded; it then stands at 0.
  bool decRemainingTotalBytes(int64_t n);
  void setZeroRemainingTotalBytes();

 private:
  // Every record of every partition of the attempt passes through these: lock-free, each on a
  // line of its own.
  alignas(64) std::atomic<int64_t> remaining_;
  alignas(64) std::atomic<int64_t> uncompressed_{0};
  alignas(64) std::atomic<int64_t> compressed_{0};
};

// The reusable resources of one partition read, kept in a pool.
struct FetchPartitionState {
  int64_t Remaining = 0;
  int64_t ReadTotalUncompressedBytes = 0;
  int64_t ReadTotalCompressedBytes = 0;
  stream::segment::PageIter PageIter{""};
  stream::segment::RecordIter RecordIter = stream::segment::RecordIter::NewRecordIterForFetch();
  AbortedTransactions Aborted;

  void Reset();
  core::Error ResetForUse(int64_t budget, const streampb::GetRecordsResponse* resp,
                          const FetchPartitionIterator* it);
};

std::unique_ptr<FetchPartitionState> NewFetchResources();
using FetchPartitionStatePool = xsync::LeakyPool<FetchPartitionState>;
std::unique_ptr<FetchPartitionStatePool> NewFetchPartitionStatePool();

struct ClusterState {
  std::string virtualClusterID;
  // Set only when tenant guards are on: records must carry this cluster's header.
  std::optional<stream::segment::VirtualClusterBytes> fastVirtualClusterID;
};

// What a partition read needs of the agent; shared by every read of the handler.
struct PartitionReadDeps {
  std::shared_ptr<filecache::FooterCache> footers;
  std::shared_ptr<filecache::FileCache> files;
  std::shared_ptr<FetchPartitionStatePool> statePool;
  std::string objectClusterID;  // the virtual cluster in object keys
  uint8_t defaultCodec = 3;     // lz4
  // Counts the bytes the memory budget refused; optional.
  std::shared_ptr<const instrumentation::MetricsScope> metrics;
};

struct FetchEncodeResult {
  kafkaproto::FetchResponse::PartitionData partitionResp;
  kafkaproto::RecordBatch partitionBatch;
  BatchBytes partitionBuffer;
  int64_t readTotalUncompressedBytes = 0;
  int64_t readTotalCompressedBytes = 0;
  bool isEncodingErr = false;
  // The Kafka error of an encoding failure.
  std::optional<types::KafkaError> encodingErr;
  bool HasData() const { return !partitionBuffer.empty() && partitionBatch.num_records > 0; }
};

// A partial result may come with the error that ended the read.
struct PartitionReadOutcome {
  FetchEncodeResult result;
  core::Error err;
};

// One partition's read for one attempt, with what it must not outlive.
struct PartitionReadRequest {
  std::shared_ptr<const PartitionReadDeps> deps;
  std::shared_ptr<FetchRequestLimiter> limiter;
  std::shared_ptr<AggregateFetchState> agg;
  std::shared_ptr<const streampb::GetRecordsResponse> resp;
  kafkaproto::FetchRequest::FetchPartition req;
  ClusterState cluster;
  int64_t partitionLimit = 0;
};

// Decoding or encoding at least this many bytes (about a tenth of a millisecond of work) runs on
// the blocking pool, so that a large page does not hold up the other connections of its
// event-loop thread; smaller work stays on the loop, where it costs less than the hop.
inline constexpr uint64_t kFetchCpuOffloadBytes = 131072;

// Runs fn in the calling task when cost is below kFetchCpuOffloadBytes, else on the blocking
// pool. What fn refers to must outlive the await.
template <class F>
core::Task<std::invoke_result_t<F&>> RunFetchCpuWork(uint64_t cost, F fn) {
  if (cost < kFetchCpuOffloadBytes) co_return fn();
  auto work = core::RunBlocking(std::move(fn));
  co_return co_await std::move(work);
}

// Resumes the calling task from the executor's queue. A task that another starts runs in the
// starter's thread up to its first wait; after this it runs beside it instead, so that a task
// starting many reads does not do the first steps of each in turn.
core::Task<void> ResumeQueued();

// Reads, decodes and re-encodes one partition. A coroutine on the executor: footers load through
// the footer cache, the pointers' byte ranges are awaited from the file cache, the next pointer's
// while the current one is decoded; large pages are decoded and large batches encoded on the
// blocking pool.
core::Task<PartitionReadOutcome> FetchAndEncodePartition(
    core::Context ctx, std::shared_ptr<const PartitionReadRequest> r);

}  // namespace vt::kafka::agent::fetch
