/*
 * Keeps a map from identity to bytes, a set sorted by bytes and a running total in step under one
 * mutex, so that the top and bottom lists are read off the set's two ends.
 */
#include "ivro/virtual/actor_resource_tracker.h"

#include <string>

#include "pkg/xsync/fatal.h"

namespace vt::ivro::virtual_ {

// The set is ordered by bytes as well as identity, so the old entry is found only with its old
// value. For a new identity prev is 0 and the erase finds nothing, as zeros are never stored.
void actorResourceTracker::track(const types::NamespacedActorID& id, int64_t memory_bytes) {
  std::lock_guard lock(mu_);
  int64_t prev = 0;
  if (auto it = _actors.find(id); it != _actors.end()) prev = it->second;
  // Adds only the difference: with a=10 and b=20, tracking a=50 turns 30 into 70.
  _currMemoryUsageBytes += memory_bytes - prev;
  _topActorsByMem.erase(actorByMem{id, prev});
  if (memory_bytes != 0) {
    _actors[id] = memory_bytes;
    _topActorsByMem.insert(actorByMem{id, memory_bytes});
  } else {
    _actors.erase(id);
  }
  checkInvariantsLocked();
}

// The caller must hold mu_.
void actorResourceTracker::checkInvariantsLocked() const {
  if (_actors.size() != _topActorsByMem.size()) {
    xsync::Fatal("len(m._actors) " + std::to_string(_actors.size()) +
                 " != m._topActorsByMem.Len() " + std::to_string(_topActorsByMem.size()));
  }
  if (_actors.empty() && _currMemoryUsageBytes != 0) {
    xsync::Fatal("len(m._actors) == 0 but m._currMemoryUsageBytes == " +
                 std::to_string(_currMemoryUsageBytes));
  }
}

int64_t actorResourceTracker::memUsageBytes() const {
  std::lock_guard lock(mu_);
  return _currMemoryUsageBytes;
}

std::vector<actorByMem> actorResourceTracker::topNByMemory(size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<actorByMem> out;
  for (auto it = _topActorsByMem.begin(); it != _topActorsByMem.end() && out.size() < n; ++it) {
    out.push_back(*it);
  }
  return out;
}

std::vector<actorByMem> actorResourceTracker::bottomNByMemory(size_t n) const {
  std::lock_guard lock(mu_);
  std::vector<actorByMem> out;
  for (auto it = _topActorsByMem.rbegin(); it != _topActorsByMem.rend() && out.size() < n; ++it) {
    out.push_back(*it);
  }
  return out;
}

}  // namespace vt::ivro::virtual_
