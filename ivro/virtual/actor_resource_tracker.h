#pragma once

// The memory each activated actor reports, kept sorted for the heartbeat's largest and smallest
// lists. Measured and reported, never enforced.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "ivro/virtual/types/types.h"

namespace vt::ivro::virtual_ {

struct actorByMem {
  types::NamespacedActorID id;
  int64_t memoryBytes = 0;
  bool operator==(const actorByMem&) const = default;
};

class actorResourceTracker {
 public:
  // Replaces the identity's measurement; 0 forgets the identity.
  void track(const types::NamespacedActorID& id, int64_t memory_bytes);
  int64_t memUsageBytes() const;
  // At most n, most memory first; on equal memory the greater identity first.
  std::vector<actorByMem> topNByMemory(size_t n) const;
  // At most n, least memory first; on equal memory the smaller identity first.
  std::vector<actorByMem> bottomNByMemory(size_t n) const;

 private:
  struct MoreMemoryFirst {
    bool operator()(const actorByMem& a, const actorByMem& b) const {
      if (a.memoryBytes != b.memoryBytes) return a.memoryBytes > b.memoryBytes;
      return a.id.Less(b.id) > 0;
    }
  };
  struct IDOrder {
    bool operator()(const types::NamespacedActorID& a, const types::NamespacedActorID& b) const {
      return a.Less(b) < 0;
    }
  };
  void checkInvariantsLocked() const;

  mutable std::mutex mu_;
  std::map<types::NamespacedActorID, int64_t, IDOrder> _actors;
  std::set<actorByMem, MoreMemoryFirst> _topActorsByMem;
  int64_t _currMemoryUsageBytes = 0;
};

}  // namespace vt::ivro::virtual_
