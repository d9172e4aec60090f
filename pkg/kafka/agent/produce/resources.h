#pragma once

// The pooled scratch state of one produce call: the submission being built and the
// per-partition bookkeeping the response is built from.

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "pkg/cache/cache.h"
#include "pkg/kafka/agent/produce/batch.h"
#include "pkg/kafka/agent/produce/interfaces.h"
#include "pkg/stream/segment/builder.h"
#include "pkg/xsync/leaky_pool.h"

namespace vt::kafka::agent::produce {

// A partition of the request in hand, its topic's name a view of the request's own: a request
// may name a long topic with many partitions. The maps keyed by it are reset between requests.
using TopicPartition = std::pair<std::string_view, int32_t>;

// Counts the header slots a partition's records are expected to use. Records own their header
// copies, so the slots are only counted: preparing n and handing out fewer is a fault.
class HeaderSlots {
 public:
  void Prepare(size_t n) {
    prepared_ = n;
    used_ = 0;
  }
  void Take(size_t n) { used_ += n; }
  size_t Prepared() const { return prepared_; }
  size_t Used() const { return used_; }
  void Reset() { prepared_ = used_ = 0; }

 private:
  size_t prepared_ = 0;
  size_t used_ = 0;
};

struct ProduceResources {
  SubmitBatch srb;
  std::map<TopicPartition, int64_t> numRecordsPerPartition;
  std::map<TopicPartition, int64_t> uncompressedBytesPerPartition;
  std::map<TopicPartition, int64_t> compressedBytesPerPartition;
  int64_t successfulUncompressedBytesTotal = 0;
  int64_t successfulCompressedBytesTotal = 0;
  std::map<TopicPartition, int64_t> logAppendTimestampsMs;
  std::map<std::string, cache::Token> topicToCacheTokens;
  std::set<std::string> unauthorizedTopics;
  std::vector<stream::segment::Record> topicRecords;
  HeaderSlots headers;
  // One partition's decoded records and their headers, as views into the request's (or the
  // decompression buffer's) bytes; the storage is reused from batch to batch.
  std::vector<kafkaproto::RecordView> decoded;
  std::vector<kafkaproto::RecordHeader> decodedHeaders;

  ProduceResources() {
    topicRecords.reserve(4);
    srb.Records.reserve(4);
  }

  // The submission is replaced, not cleared: the batcher may still hold the old one.
  void Reset() {
    srb = SubmitBatch{};
    srb.Records.reserve(4);
    numRecordsPerPartition.clear();
    uncompressedBytesPerPartition.clear();
    compressedBytesPerPartition.clear();
    logAppendTimestampsMs.clear();
    topicToCacheTokens.clear();
    unauthorizedTopics.clear();
    successfulUncompressedBytesTotal = 0;
    successfulCompressedBytesTotal = 0;
    topicRecords.clear();
    headers.Reset();
    // Views into the last request's bytes; the room is kept unless a huge batch grew it.
    constexpr size_t kKeptDecodeSlots = 65536;
    if (decoded.capacity() > kKeptDecodeSlots) std::vector<kafkaproto::RecordView>().swap(decoded);
    if (decodedHeaders.capacity() > kKeptDecodeSlots) {
      std::vector<kafkaproto::RecordHeader>().swap(decodedHeaders);
    }
    decoded.clear();
    decodedHeaders.clear();
  }
};

using ProduceResourcesPool = xsync::LeakyPool<ProduceResources>;
inline std::shared_ptr<ProduceResourcesPool> NewProduceResourcesPool() {
  return std::make_shared<ProduceResourcesPool>([] { return std::make_unique<ProduceResources>(); },
                                                0.1);
}

// A decompression buffer that keeps the capacity it grew to, up to kMaxRetainedDecompressBytes:
// one grown past that is freed when it is given back, so that a burst of large compressed
// batches does not stay resident once their requests have ended.
inline constexpr size_t kMaxRetainedDecompressBytes = size_t{4} << 20;
// The most the idle buffers together keep.
inline constexpr size_t kMaxIdleDecompressBytes = size_t{64} << 20;
struct DecompressBuffer {
  std::string bytes;
  void Reset() {
    if (bytes.capacity() > kMaxRetainedDecompressBytes) {
      std::string().swap(bytes);
    } else {
      bytes.clear();
    }
  }
};
using DecompressBufferPool = xsync::LeakyPool<DecompressBuffer>;

// Idle buffers are weighed by their capacity.
inline std::shared_ptr<DecompressBufferPool> NewDecompressBufferPool() {
  DecompressBufferPool::Limits limits;
  limits.weight = [](const DecompressBuffer& b) { return b.bytes.capacity(); };
  limits.max_idle_weight = kMaxIdleDecompressBytes;
  return std::make_shared<DecompressBufferPool>([] { return std::make_unique<DecompressBuffer>(); },
                                                0.1, std::move(limits));
}

}  // namespace vt::kafka::agent::produce
