/*
 * Wakes waiting fetches when a partition's records are committed. A fetch reads Generation, looks
 * at the data, then calls Watch with the generation it saw; Notify raises that number and sets the
 * waiting events. Both work under mu_, so an announcement between the look and the watch shows up
 * as a changed generation and is not lost.
 */
#include "pkg/kafka/agent/fetch/arrivals.h"

namespace vt::kafka::agent::fetch {

void RecordArrivals::Notify(PartitionKey key) {
  std::unordered_map<uint64_t, core::Event> wake;
  {
    std::lock_guard lock(mu_);
    Slot& s = slots_[key];
    ++s.generation;
    // Takes the waiters out, so each is woken once, and sets their events after the lock is
    // released.
    wake.swap(s.waiters);
  }
  for (auto& w : wake) w.second.Set();
}

uint64_t RecordArrivals::Generation(PartitionKey key) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  return it == slots_.end() ? 0 : it->second.generation;
}

size_t RecordArrivals::Partitions() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

core::Registration RecordArrivals::Watch(const std::vector<SeenPartition>& seen,
                                         core::Event woken) {
  bool passed = false;
  uint64_t id = 0;
  std::vector<PartitionKey> keys;
  keys.reserve(seen.size());
  {
    std::lock_guard lock(mu_);
    id = next_watch_++;
    for (const SeenPartition& p : seen) {
      Slot& s = slots_[p.key];
      if (s.generation != p.generation) {
        passed = true;
        break;
      }
      // A partition listed twice is added and remembered once.
      if (s.waiters.emplace(id, woken).second) keys.push_back(p.key);
    }
    if (passed) {
      for (const PartitionKey& k : keys) UnwatchLocked(k, id);
      // The lookup above may have created entries for partitions that were never announced; these
      // are dropped again.
      for (const SeenPartition& p : seen) DropUnannouncedLocked(p.key);
      keys.clear();
    }
  }
  if (passed) {
    woken.Set();
    return core::Registration();
  }
  // A weak pointer, so an outstanding watch does not keep this object alive.
  std::weak_ptr<RecordArrivals> self = weak_from_this();
  return core::Registration([self, id, keys = std::move(keys)] {
    auto me = self.lock();
    if (!me) return;
    std::lock_guard lock(me->mu_);
    for (const PartitionKey& k : keys) me->UnwatchLocked(k, id);
  });
}

void RecordArrivals::UnwatchLocked(PartitionKey key, uint64_t id) {
  auto it = slots_.find(key);
  if (it == slots_.end()) return;
  // Does nothing if Notify has already taken the waiter out.
  it->second.waiters.erase(id);
  DropUnannouncedLocked(key);
}

void RecordArrivals::DropUnannouncedLocked(PartitionKey key) {
  // Fetches name partitions freely, so one never announced is held only while it is waited on;
  // without its entry it reads as generation 0 all the same.
  auto it = slots_.find(key);
  if (it != slots_.end() && it->second.generation == 0 && it->second.waiters.empty()) {
    slots_.erase(it);
  }
}

}  // namespace vt::kafka::agent::fetch
