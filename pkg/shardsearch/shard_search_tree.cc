/*
 * Keeps shards ordered by starting key, so a lookup is one ordered search; a failed lookup returns
 * an error, whereas a duplicate key at load ends the process.
 */
#include "pkg/shardsearch/shard_search_tree.h"

#include "pkg/core/sprintf.h"
#include "pkg/xerrors/invariant.h"
#include "pkg/xsync/fatal.h"

namespace vt::shardsearch {

const core::Error& ErrUnknownShard() {
  static const core::Error* e = new core::Error("unknown shard");
  return *e;
}

void ShardSearchTree::Load(uint32_t shard_id, uint64_t starting_key, uint64_t ending_key) {
  Shard s{starting_key, ending_key, shard_id};
  auto [it, inserted] = tree_.insert_or_assign(starting_key, s);
  if (!inserted) {
    xsync::Fatal(xerrors::FormatInvariantViolation(core::Sprintf(
        "duplicate item in ShardSearchTree {%d %d %d}", starting_key, ending_key, shard_id)));
  }
}

core::Result<uint32_t> ShardSearchTree::Search(uint64_t key) const {
  if (tree_.empty()) {
    return xerrors::NewInvariantViolation(core::Error("ShardSearchTree cannot be empty"));
  }
  // With starts 0, 100 and 200, key 150 finds 200, the first start above it, and steps back to
  // 100.
  auto it = tree_.upper_bound(key);
  if (it == tree_.begin()) return core::Errorf("%w for key %d", ErrUnknownShard(), key);
  --it;
  return it->second.shardID;
}

}  // namespace vt::shardsearch
