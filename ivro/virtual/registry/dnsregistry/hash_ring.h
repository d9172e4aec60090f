#pragma once

// A consistent-hash ring of server strings. Immutable once built: build it, then share it.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace vt::ivro::registry::dnsregistry {

using Hash = std::function<uint32_t(std::string_view)>;

// The standard CRC-32 (IEEE polynomial).
uint32_t Crc32IEEE(std::string_view data);

class HashRing {
 public:
  // `replicas` points per server.
  HashRing(int replicas, Hash hash);

  // Point i of a server is the hash of the decimal text of i followed by the server string.
  // Where two points coincide the server added later owns the point.
  void Add(const std::vector<std::string>& servers);
  // The server of the first point at or after the key's hash, wrapping to the first point;
  // "" for an empty ring.
  std::string Get(std::string_view key) const;
  bool IsEmpty() const { return keys_.empty(); }

 private:
  Hash hash_;
  int replicas_;
  std::vector<uint32_t> keys_;  // ascending, duplicates kept
  std::unordered_map<uint32_t, std::string> hash_map_;
};

}  // namespace vt::ivro::registry::dnsregistry
