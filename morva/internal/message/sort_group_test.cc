#include "morva/internal/message/sort_group.h"

#include <gtest/gtest.h>

#include <optional>

namespace morva::message {
namespace {

const vt::core::ContextKey<int> kNoKey;

TEST(SortGroupTest, TagsStackAndTravelWithDerivedMessages) {
  Batch input = QuickBatch({Bytes("a"), Bytes("b"), Bytes("c")});
  auto [group_a, tagged_a] = NewSortGroup(input);
  EXPECT_EQ(group_a.Len(), 3u);
  EXPECT_EQ(input.Get(0).GetContext().Value(kNoKey), nullptr);
  EXPECT_EQ(group_a.GetIndex(input.Get(2)), -1);  // the given batch is not tagged itself
  EXPECT_TRUE(tagged_a.Get(2).SameMessage(input.Get(2)));

  // Reorder, then tag again with another group.
  Batch reordered({tagged_a.Get(2), tagged_a.Get(0)});
  auto [group_b, tagged_b] = NewSortGroup(reordered);
  Part p = tagged_b.Get(0);
  EXPECT_EQ(group_a.GetIndex(p), 2);
  EXPECT_EQ(group_b.GetIndex(p), 0);
  EXPECT_EQ(group_b.GetIndex(tagged_b.Get(1)), 1);
  EXPECT_EQ(group_a.GetIndex(tagged_b.Get(1)), 0);
  ASSERT_TRUE(TopLevelSortGroup(p).has_value());
  EXPECT_TRUE(*TopLevelSortGroup(p) == group_b);
  EXPECT_FALSE(*TopLevelSortGroup(p) == group_a);

  const vt::core::Context derived = vt::core::WithValue(p.GetContext(), kNoKey, 7);
  for (const Part& copy : {p.ShallowCopy(), p.DeepCopy(), p.WithContext(derived)}) {
    EXPECT_EQ(group_a.GetIndex(copy), 2);
    EXPECT_EQ(group_b.GetIndex(copy), 0);
    EXPECT_TRUE(*TopLevelSortGroup(copy) == group_b);
  }

  Part fresh(Bytes("new"));
  EXPECT_EQ(group_a.GetIndex(fresh), -1);
  EXPECT_EQ(group_b.GetIndex(fresh), -1);
  EXPECT_FALSE(TopLevelSortGroup(fresh).has_value());

  // Tagged in place, a batch's own handles carry the new group over the tags they had.
  Batch own({tagged_b.Get(1), tagged_b.Get(0)});
  SortGroup group_c = TagInPlace(own);
  EXPECT_EQ(group_c.Len(), 2u);
  EXPECT_EQ(group_c.GetIndex(own.Get(0)), 0);
  EXPECT_EQ(group_c.GetIndex(own.Get(1)), 1);
  EXPECT_EQ(group_b.GetIndex(own.Get(0)), 1);
  EXPECT_EQ(group_a.GetIndex(own.Get(1)), 2);
  EXPECT_TRUE(*TopLevelSortGroup(own.Get(0)) == group_c);
  EXPECT_EQ(group_c.GetIndex(tagged_b.Get(0)), -1);  // other handles keep their tags
}

// A group and a tag each keep what they name alive: a group found through a message outlives
// the message, its batch and the group that tagged it, and so does a message kept alone.
TEST(SortGroupTest, GroupsAndTagsOutliveWhatTheyCameFrom) {
  std::optional<SortGroup> found;
  Part kept;
  {
    Batch input = QuickBatch({Bytes("a"), Bytes("b")});
    auto [group, tagged] = NewSortGroup(input);
    kept = tagged.Get(1);
    Batch first({tagged.Get(0)});
    found = TopLevelSortGroup(first.Get(0));
  }
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->GetIndex(kept), 1);
  std::optional<SortGroup> again = TopLevelSortGroup(kept);
  kept = Part();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again == *found);
  found.reset();
  EXPECT_EQ(again->Len(), 2u);
}

}  // namespace
}  // namespace morva::message
