#include "pkg/shardsearch/shard_search_tree.h"

#include <gtest/gtest.h>

namespace vt::shardsearch {
namespace {

TEST(ShardSearchTree, GreatestStartingKeyNotAboveTheKey) {
  auto t = NewShardSearchTree();
  t.Load(3, 200, 299);  // out of order on purpose
  t.Load(1, 0, 99);
  t.Load(2, 100, 149);  // 150 to 199 belong to no range
  struct Case {
    uint64_t key;
    uint32_t want;
  };
  // Ending keys are not consulted: a key in the gap or past the last range takes the lower one.
  for (Case c : {Case{0, 1}, Case{99, 1}, Case{150, 2}, Case{199, 2}, Case{200, 3},
                 Case{1000000000000000000ull, 3}, Case{UINT64_MAX, 3}}) {
    auto got = t.Search(c.key);
    ASSERT_TRUE(got.ok()) << c.key;
    EXPECT_EQ(*got, c.want) << c.key;
  }
}

TEST(ShardSearchTree, KeysBelowEveryRangeAndEmptyTrees) {
  auto t = NewShardSearchTree();
  auto empty = t.Search(5);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "[invariant violation] ShardSearchTree cannot be empty");
  t.Load(1, 100, 199);
  t.Load(2, 200, 299);
  auto below = t.Search(50);
  ASSERT_FALSE(below.ok());
  EXPECT_TRUE(core::Is(below.error(), ErrUnknownShard()));
  EXPECT_EQ(below.error().message(), "unknown shard for key 50");
}

TEST(ShardSearchTree, DuplicateStartingKeyStopsTheProcess) {
  auto load_twice = [] {
    auto t = NewShardSearchTree();
    t.Load(1, 100, 199);
    t.Load(2, 100, 150);
  };
  EXPECT_DEATH(load_twice(), "duplicate item in ShardSearchTree");
}

}  // namespace
}  // namespace vt::shardsearch
