/*
 * Maps keys to servers by binary-searching sorted hash points, then looking up the found point's
 * server in a map. Neither Add nor Get locks, so Add must finish before the ring is shared.
 */
#include "ivro/virtual/registry/dnsregistry/hash_ring.h"

#include <zlib.h>

#include <algorithm>

namespace vt::ivro::registry::dnsregistry {

uint32_t Crc32IEEE(std::string_view data) {
  return static_cast<uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
}

HashRing::HashRing(int replicas, Hash hash) : hash_(std::move(hash)), replicas_(replicas) {
  if (!hash_) hash_ = Crc32IEEE;
}

void HashRing::Add(const std::vector<std::string>& servers) {
  for (const std::string& server : servers) {
    for (int i = 0; i < replicas_; i++) {
      uint32_t point = hash_(std::to_string(i) + server);
      keys_.push_back(point);
      hash_map_[point] = server;
    }
  }
  // Get's binary search needs ascending order, and hashed points arrive in none, so the whole
  // vector is sorted again on each call.
  std::sort(keys_.begin(), keys_.end());
}

std::string HashRing::Get(std::string_view key) const {
  if (keys_.empty()) return "";
  uint32_t h = hash_(key);
  auto it = std::lower_bound(keys_.begin(), keys_.end(), h);
  if (it == keys_.end()) it = keys_.begin();
  return hash_map_.at(*it);
}

}  // namespace vt::ivro::registry::dnsregistry
