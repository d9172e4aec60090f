#pragma once

// Merges the pointer look-ups of all concurrent fetches into few GetRecordsBatch calls: every
// stream of every fetch of a batch is split into one stream per shard, the shards of all
// fetches are interleaved into one request, and each fetch gets its own answers back in its
// own order.

#include <memory>
#include <vector>

#include "pkg/batcher/batcher.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::batcher {

// The streams and shards of one fetch; its cost is its number of shards.
struct StreamBatch {
  std::vector<streampb::GetRecordsBatchRequest::Stream> Streams;
  int64_t GetCost() const;
};

using GetRecordsResponses = std::vector<streampb::GetRecordsResponse>;

// What the batcher needs of the control-plane client.
class GetRecordsBatchClient {
 public:
  virtual ~GetRecordsBatchClient() = default;
  virtual core::Task<core::Result<streampb::GetRecordsBatchResponse>> GetRecordsBatch(
      core::Context ctx, const streampb::GetRecordsBatchRequest& req) = 0;
};

inline constexpr uint32_t kShardPointerLimit = 1000;
inline constexpr uint32_t kBatchPointerLimit = 256000;

class GetRecordsBatcher {
 public:
  // Cost limit 0 becomes 4096 shards, time-out 0 becomes 50 ms, batch limit 0 the package
  // default of 64 fetches. Flushes when idle (BatcherConfig::FlushWhenIdle).
  GetRecordsBatcher(instrumentation::Scope scope, std::shared_ptr<GetRecordsBatchClient> client,
                    BatcherConfig config, core::Clock& clock = core::SystemClock());

  core::Task<core::Error> Run(core::Context shutdown) { return b_->Run(std::move(shutdown)); }
  core::Task<core::Result<GetRecordsResponses>> Submit(core::Context ctx, StreamBatch req) {
    return b_->Submit(std::move(ctx), std::move(req));
  }
  // One fetch's lookup in a call of its own, sent now rather than at the next flush.
  core::Task<core::Result<GetRecordsResponses>> SubmitAtOnce(core::Context ctx, StreamBatch req);

 private:
  std::shared_ptr<GetRecordsBatchClient> client_;
  std::shared_ptr<Batcher<StreamBatch, GetRecordsResponses>> b_;
};

namespace internal {

// One copy of the stream per shard, each holding one copy of its shard with pointer_limit 1000.
std::vector<streampb::GetRecordsBatchRequest::Stream> SplatShardsAndSetPointerLimit(
    const streampb::GetRecordsBatchRequest::Stream& stream);

// The first element of every list in list order, then the second, ...; and for each output
// element the index of the list it came from.
std::pair<std::vector<streampb::GetRecordsBatchRequest::Stream>, std::vector<size_t>> Zip(
    std::vector<std::vector<streampb::GetRecordsBatchRequest::Stream>> lists);

// The flush function.
core::Task<core::Error> CallBatch(core::Context ctx, std::shared_ptr<GetRecordsBatchClient> client,
                                  std::vector<BatchPtr<StreamBatch, GetRecordsResponses>> batches);

}  // namespace internal

}  // namespace vt::batcher
