#pragma once
// Pointer lookups shared between the fetches of one agent. Consumers waiting at the end of a
// partition ask the control plane the same question over and over; here a lookup of one
// partition position (stream, shard, offset and limits) is made once and its answer handed to
// every fetch that asks while it runs, and for a short window after, as long as no records of
// that partition were committed on this agent meanwhile. However many consumers wait on an idle
// partition, it is looked up at most about once per window.

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/executor.h"
#include "pkg/core/result.h"
#include "pkg/kafka/agent/fetch/arrivals.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::kafka::agent::fetch {

class PointerSource;

// A fetch's lookup of one partition position: the stream's fields, then one shard per position.
// Lookups are shared by what they ask, so everything that looks a position up builds it here.
streampb::GetRecordsBatchRequest::Stream LookupStream(uint32_t stream_id, bool committed);
void AddLookupShard(streampb::GetRecordsBatchRequest::Stream* s, uint32_t shard, int64_t offset,
                    int32_t partition_max_bytes);

// How long a finished lookup is handed out again.
inline constexpr core::Duration kSharedLookupWindow = std::chrono::milliseconds(100);

struct SharedLookupAnswer {
  // One answer per shard, in the order of the streams and their shards; shared with the other
  // fetches that asked the same.
  std::vector<std::shared_ptr<const streampb::GetRecordsResponse>> answers;
  // Each shard's partition with the generation its answer is current for.
  std::vector<SeenPartition> seen;
};

class SharedPointerLookups {
 public:
  SharedPointerLookups(std::shared_ptr<PointerSource> source,
                       std::shared_ptr<RecordArrivals> arrivals, core::Clock& clock,
                       core::Duration window = kSharedLookupWindow);

  // ctx must carry a deadline; a lookup started here runs until that deadline even when ctx
  // ends earlier, since other fetches may be waiting for it.
  // `at_once` sends the positions not shared with another lookup at once
  // (PointerSource::SubmitNow).
  core::Task<core::Result<SharedLookupAnswer>> Lookup(
      core::Context ctx, std::vector<streampb::GetRecordsBatchRequest::Stream> streams,
      bool at_once = false);

  // Lookups remembered now (running or within their window).
  size_t Remembered() const;
  // Positions answered so far from a lookup that was already running or within its window,
  // instead of one of their own.
  uint64_t Joined() const;

  struct Entry;

 private:
  void SweepLocked(core::TimePoint now);

  std::shared_ptr<PointerSource> source_;
  std::shared_ptr<RecordArrivals> arrivals_;
  core::Clock& clock_;
  core::Duration window_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Entry>> entries_;
  core::TimePoint last_sweep_{};
  uint64_t joined_ = 0;  // under mu_
};

}  // namespace vt::kafka::agent::fetch
