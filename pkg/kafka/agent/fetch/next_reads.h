#pragma once
// Partition reads started ahead for a consumer's next fetch. A consumer working through a
// backlog asks for each partition again from where its last answer ended, as soon as it has
// that answer. The read of that next stretch starts when the last one is done, from the
// pointers the last lookup found (segment files do not change), so that it runs while the
// answer is written and the client works through it. The next fetch still looks its pointers
// up and takes the read made ahead only when that lookup agrees with it: the stretch is still
// there, no aborted transactions are in play, the topic's compression is the same; otherwise it
// reads afresh. Reads made ahead are bounded in bytes and are dropped when no fetch takes them
// in time.
//
// When what the last lookup found beyond the answer holds less than a partition's limit while
// the partition has more records (segment files hold about one pointer's worth of a partition
// each), the stretch is looked up first, the partitions of one answer together in one lookup,
// so that the next answer is full. The next fetch asks the same positions and is handed those
// lookups (shared_lookups.h) instead of sending its own.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "pkg/core/clock.h"
#include "pkg/core/context.h"
#include "pkg/core/event.h"
#include "pkg/kafka/agent/fetch/partition_read.h"
#include "pkg/stream/pb/stream.pb.h"

namespace vt::kafka::agent::fetch {

// Bytes (partition limits) of the reads made ahead at once.
inline constexpr int64_t kNextReadsMaxBytes = 64 << 20;
// How long a read made ahead waits for its fetch.
inline constexpr core::Duration kNextReadTTL = std::chrono::seconds(2);

// What a partition read's result depends on beside the pointers.
struct NextReadKey {
  uint32_t stream = 0;
  uint32_t shard = 0;
  int64_t offset = 0;
  int32_t partitionMaxBytes = 0;
  bool committed = false;
  std::string cluster;
  bool operator==(const NextReadKey&) const = default;
};

struct NextRead {
  std::shared_ptr<const PartitionReadRequest> read;
  // Its charge on the fetch memory budget, held until the answer that takes it is written.
  std::shared_ptr<void> budget;
  core::CancelFunc cancel;
  core::TimePoint started{};
  core::Event done;
  PartitionReadOutcome outcome;  // written once, before done fires
  // The read looks its pointers up first; `used` holds them once done fires, and the fetch
  // that takes the read compares them with its own lookup then.
  bool lookedUp = false;
  std::shared_ptr<const streampb::GetRecordsResponse> used;
};

// Looks up the positions of `streams` (one answer per shard, in order), as fetches do.
using NextLookupFn = std::function<
    core::Task<core::Result<std::vector<std::shared_ptr<const streampb::GetRecordsResponse>>>>(
        core::Context, std::vector<streampb::GetRecordsBatchRequest::Stream>)>;

class NextReads {
 public:
  // Without `lookup`, a stretch is read only from the pointers the last lookup found.
  explicit NextReads(core::Clock& clock, int64_t max_bytes = kNextReadsMaxBytes,
                     core::Duration ttl = kNextReadTTL, NextLookupFn lookup = nullptr);
  ~NextReads();

  // Starts reading the stretch after `done`, which read `resp`'s pointers for `key`'s partition
  // from its offset and ended at next_offset, unless resp shows nothing beyond it, a read for
  // that stretch is there already, or the bytes are spent. `budget` makes the read's share of
  // the fetch memory budget.
  void StartAfter(NextReadKey key, const PartitionReadRequest& done, int64_t next_offset,
                  std::shared_ptr<FetchLimiter> budget);

  // Whether the stretch after `done` from next_offset is looked up before it is read: the
  // pointers `done` used hold less than its partition limit from there, and the partition has
  // records beyond them.
  bool NeedsLookup(const PartitionReadRequest& done, int64_t next_offset) const;

  struct After {
    NextReadKey key;
    std::shared_ptr<const PartitionReadRequest> done;
    int64_t next_offset = 0;
  };
  // Starts the reads of the stretches after these, each of which NeedsLookup: one lookup for
  // all of them, then each read from its own answer. The same bounds as StartAfter apply.
  void StartAfterLookup(std::vector<After> items, std::shared_ptr<FetchLimiter> budget);

  // The read made ahead for key when `fresh`, the pointers the fetch looked up, agrees with
  // the ones it used; it leaves this set either way.
  std::shared_ptr<NextRead> Take(const NextReadKey& key, const streampb::GetRecordsResponse& fresh);

  // Whether a read made ahead waits for key (whatever the lookup will say of it).
  bool Holds(const NextReadKey& key) const;

  // Reads made ahead and not yet taken or dropped.
  size_t Size() const;

  // Drops the reads made ahead that waited longer than the TTL for their fetch, which gives
  // their share of the fetch memory budget back once they have stopped.
  void Sweep();

  struct KeyHash {
    size_t operator()(const NextReadKey& k) const;
  };

 private:
  void SweepLocked(core::TimePoint now);
  // A read of the stretch after `done` from next_offset, not yet registered.
  std::shared_ptr<NextRead> NewRead(const PartitionReadRequest& done, int64_t next_offset,
                                    const std::shared_ptr<FetchLimiter>& budget,
                                    std::shared_ptr<FetchRequestLimiter>* limiter,
                                    core::Context* ctx);
  // Registers r under key unless one is there or the bytes are spent; cancels it otherwise.
  bool Register(NextReadKey key, const std::shared_ptr<NextRead>& r);

  core::Clock& clock_;
  int64_t max_bytes_;
  core::Duration ttl_;
  NextLookupFn lookup_;
  mutable std::mutex mu_;
  std::unordered_map<NextReadKey, std::shared_ptr<NextRead>, KeyHash> reads_;
  int64_t bytes_ = 0;
};

// Whether a read of `used`'s pointers from offset serves a fetch that looked up `fresh` there.
bool NextReadAgrees(const streampb::GetRecordsResponse& used,
                    const streampb::GetRecordsResponse& fresh, int64_t offset);

}  // namespace vt::kafka::agent::fetch
