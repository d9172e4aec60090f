#pragma once

// An ordered index of shard key ranges that maps a 64-bit hash key to the shard whose range
// holds it. Filled by one task before it is shared, only searched afterwards; no lock.

#include <cstdint>

#include "absl/container/btree_map.h"
#include "pkg/core/result.h"

namespace vt::shardsearch {

// "unknown shard".
const core::Error& ErrUnknownShard();

inline constexpr uint32_t kNoShard = 4294967295u;

class ShardSearchTree {
 public:
  // A second shard with the same starting key replaces the first and stops the process as an
  // invariant violation ("duplicate item in ShardSearchTree %v").
  void Load(uint32_t shard_id, uint64_t starting_key, uint64_t ending_key);
  // The shard with the greatest starting key not above key (ending keys are not consulted).
  // kNoShard and an invariant violation on an empty tree; kNoShard and "unknown shard for key
  // %d" (wrapping ErrUnknownShard) when every starting key is above key.
  core::Result<uint32_t> Search(uint64_t key) const;
  size_t Len() const { return tree_.size(); }

 private:
  struct Shard {
    uint64_t startingKey;
    uint64_t endingKey;
    uint32_t shardID;
  };
  absl::btree_map<uint64_t, Shard> tree_;
};

inline ShardSearchTree NewShardSearchTree() { return ShardSearchTree(); }

}  // namespace vt::shardsearch
