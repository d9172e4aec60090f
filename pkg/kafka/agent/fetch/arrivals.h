#pragma once
// Record arrivals on this agent: the produce path announces each partition whose records it has
// just committed, and fetches waiting for data on that partition wake up at once instead of at
// their next poll. Every announcement moves the partition's generation on, so that a fetch (or a
// shared pointer lookup) can tell whether what it saw is still the latest.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "pkg/core/event.h"
#include "pkg/core/registration.h"

namespace vt::kafka::agent::fetch {

struct PartitionKey {
  uint32_t stream_id = 0;
  uint32_t shard_id = 0;
  bool operator==(const PartitionKey&) const = default;
};

struct PartitionKeyHash {
  size_t operator()(const PartitionKey& k) const {
    return std::hash<uint64_t>()((uint64_t{k.stream_id} << 32) | k.shard_id);
  }
};

// A partition and the generation a fetch saw it at.
struct SeenPartition {
  PartitionKey key;
  uint64_t generation = 0;
};

// Safe for concurrent use. Holds one generation per partition ever announced, and one entry per
// waiting fetch and partition, which its watch removes when dropped.
class RecordArrivals : public std::enable_shared_from_this<RecordArrivals> {
 public:
  // Records of the partition were committed.
  void Notify(PartitionKey key);
  // The partition's generation: 0 until its first announcement.
  uint64_t Generation(PartitionKey key) const;
  // Sets `woken` at the first announcement of any of the partitions after the generation it
  // was seen at; at once when one has already passed. Dropping the registration ends the watch.
  core::Registration Watch(const std::vector<SeenPartition>& seen, core::Event woken);
  // The partitions held: those announced at least once, and those a fetch waits on.
  size_t Partitions() const;

 private:
  struct Slot {
    uint64_t generation = 0;
    std::unordered_map<uint64_t, core::Event> waiters;
  };
  // Ends watch id on key, and forgets key when it was never announced and nobody waits on it.
  void UnwatchLocked(PartitionKey key, uint64_t id);
  void DropUnannouncedLocked(PartitionKey key);

  mutable std::mutex mu_;
  std::unordered_map<PartitionKey, Slot, PartitionKeyHash> slots_;
  uint64_t next_watch_ = 0;
};

}  // namespace vt::kafka::agent::fetch
