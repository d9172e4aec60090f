#include "pkg/kafka/agent/fetch/arrivals.h"

namespace vt::kafka::agent::fetch {

void RecordArrivals::Notify(PartitionKey key) {
  std::unordered_map<uint64_t, core::Event> wake;
  {
    std::lock_guard lock(mu_);
    Slot& s = slots_[key];
    ++s.generation;
    wake.swap(s.waiters);
  }
  for (auto& w : wake) w.second.Set();
}

uint64_t RecordArrivals::Generation(PartitionKey key) const {
  std::lock_guard lock(mu_);
  auto it = slots_.find(key);
  return it == slots_.end() ? 0 : it->second.generation;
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
      if (s.waiters.emplace(id, woken).second) keys.push_back(p.key);
    }
    if (passed) {
      for (const PartitionKey& k : keys) slots_[k].waiters.erase(id);
      keys.clear();
    }
  }
  if (passed) {
    woken.Set();
    return core::Registration();
  }
  std::weak_ptr<RecordArrivals> self = weak_from_this();
  return core::Registration([self, id, keys = std::move(keys)] {
    auto me = self.lock();
    if (!me) return;
    std::lock_guard lock(me->mu_);
    for (const PartitionKey& k : keys) {
      auto it = me->slots_.find(k);
      if (it != me->slots_.end()) it->second.waiters.erase(id);
    }
  });
}

}  // namespace vt::kafka::agent::fetch
