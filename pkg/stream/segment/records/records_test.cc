/*
 * Checks the byte store, the last-value map built on it and the first-pass key set, mostly through
 * exact sizes and positions. Budgets of a few dozen bytes make the full-store paths reachable with
 * short strings. The helpers Walk and Order flatten iterators into vectors so that a whole
 * insertion sequence is compared at once. A core::Error converts to true on failure, so
 * ASSERT_FALSE around an insertion means it succeeded.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pkg/core/error.h"
#include "pkg/stream/segment/records/bytes_holder.h"
#include "pkg/stream/segment/records/first_pass_key_set.h"
#include "pkg/stream/segment/records/keep_last_value_map.h"

namespace vt::stream::segment::records {
namespace {

constexpr int64_t MiB = 1024 * 1024;

// A chunk is capped at 16 MiB and the budget is rounded up to whole chunks: 40 MiB needs three,
// giving 48 MiB. Sizes up to 16 MiB become a single chunk of exactly that size.
TEST(BytesHolderTest, ChunkSizeAndBudgetFollowTheGivenSize) {
  struct Case {
    int64_t max, chunk, budget;
  } cases[] = {
      {40 * MiB, 16 * MiB, 48 * MiB},
      {10 * MiB, 10 * MiB, 10 * MiB},
      {16 * MiB, 16 * MiB, 16 * MiB},
      {1000, 1000, 1000},
  };
  for (const auto& c : cases) {
    BytesHolder h(c.max);
    EXPECT_EQ(h.ChunkSize(), c.chunk) << c.max;
    EXPECT_EQ(h.MaxSize(), c.budget) << c.max;
    ASSERT_EQ(h.Chunks().size(), 1u);
    EXPECT_EQ(static_cast<int64_t>(h.Chunks()[0].size()), c.chunk);
  }
}

TEST(BytesHolderTest, DataLargerThanAChunkGetsAChunkOfItsOwnUntilClear) {
  BytesHolder two(2 * 16 * MiB);
  ASSERT_TRUE(two.Store("a", false).ok());
  auto huge = two.Store(std::string(20 * MiB, 'h'), false);
  ASSERT_TRUE(huge.ok()) << huge.error().message();
  ASSERT_EQ(two.Chunks().size(), 2u);
  // The entry takes 8 bytes beyond its data, which the chunk made for it must include; Clear then
  // brings that chunk back to the usual 16 MiB.
  EXPECT_EQ(two.Chunks()[1].size(), 20 * MiB + 8u);
  two.Clear();
  EXPECT_EQ(two.Chunks()[1].size(), 16 * MiB + 0u);
  EXPECT_EQ(two.CurrentSize(), 0);
}

TEST(BytesHolderTest, ReplaceInPlaceWhenItFitsElseMoves) {
  BytesHolder h(1 << 20);
  auto p = h.Store(std::string(100, 'v'), true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(h.CurrentSize(), 125 + 8);  // 25 % reserve
  auto same = h.Replace(*p, std::string(120, 'w'));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *p);
  EXPECT_EQ(h.Get(*p), std::string(120, 'w'));
  // 200 bytes exceed the 125 reserved, so the value moves and the old pointer reads as empty.
  // Callers must keep the pointer Replace returns, as KeepLastValueMap::Put does.
  auto moved = h.Replace(*p, std::string(200, 'z'));
  ASSERT_TRUE(moved.ok());
  EXPECT_NE(*moved, *p);
  EXPECT_EQ(h.Get(*moved), std::string(200, 'z'));
  EXPECT_EQ(h.Get(*p), "");
}

TEST(BytesHolderTest, ReserveIsCutByTheEndOfTheChunkButNeverBelowTheLength) {
  BytesHolder h(300);
  ASSERT_TRUE(h.Store(std::string(180, 'a'), false).ok());  // 188 taken, 112 left in the chunk
  // A full reserve would need 125 + 8 = 133 bytes, more than the 112 left, so the reserve shrinks
  // instead of the store failing.
  auto p = h.Store(std::string(100, 'b'), true);
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(h.CurrentSize(), 188 + 112);  // capacity 104: the rest of the chunk, not 125
  EXPECT_EQ(h.FreeBytesInCurrentChunk(), 0);
  // The reserve lets a longer value stay in place up to the capacity.
  auto same = h.Replace(*p, std::string(104, 'c'));
  ASSERT_TRUE(same.ok());
  EXPECT_EQ(*same, *p);
}

TEST(BytesHolderTest, RefusesPastTheBudgetAndLeavesTheEntryWhenAReplaceFails) {
  BytesHolder h(64);
  auto p = h.Store(std::string(40, 'a'), false);
  ASSERT_TRUE(p.ok());
  // The first entry takes 40 + 8 = 48 of the 64 bytes, so 20 + 8 more do not fit. The 41-byte
  // replacement fails as well, having no reserve to grow into, and must leave the old value
  // readable.
  auto full = h.Store(std::string(20, 'b'), false);
  ASSERT_FALSE(full.ok());
  EXPECT_TRUE(core::Is(full.error(), ErrBytesHolderFull()));
  EXPECT_EQ(full.error().message(), "no space left");
  auto r = h.Replace(*p, std::string(41, 'c'));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(h.Get(*p), std::string(40, 'a'));
}

// Uses EXPECT_TRUE since the ASSERT macros need a function returning void; the break then ends the
// loop after an error.
std::vector<std::string> Walk(const KeepLastValueMap& m, bool skip) {
  std::vector<std::string> out;
  auto it = m.InInsertionOrder(skip);
  for (;;) {
    auto r = it.Next();
    EXPECT_TRUE(r.ok()) << r.error().message();
    if (!r.ok() || !r->second) break;
    out.push_back(r->first.Skip ? "skip"
                                : std::string(r->first.Key) + "=" + std::string(r->first.Value));
  }
  return out;
}

// With one hash for all keys, the first key takes the fast slot and other keys must go through the
// digest table.
uint64_t CollidingHash(std::string_view) { return 7; }

TEST(KeepLastValueMapTest, KeepsTheLastValueOfEachKeyInInsertionOrder) {
  for (auto hash : {KeepLastValueMap::FastHash(nullptr), &CollidingHash}) {
    BytesHolder h(1 << 20);
    KeepLastValueMap m(&h, hash);
    EXPECT_TRUE(m.IsEmpty());
    ASSERT_FALSE(m.AddOrReplace("A", "1"));
    ASSERT_FALSE(m.AddOrReplace("B", "2"));
    ASSERT_FALSE(m.AddOrReplace("A", "three"));
    EXPECT_EQ(Walk(m, false), (std::vector<std::string>{"skip", "B=2", "A=three"}));
    EXPECT_EQ(Walk(m, true), (std::vector<std::string>{"B=2", "A=three"}));
    EXPECT_TRUE(m.Contains("A"));
    EXPECT_TRUE(m.Contains("B"));
    EXPECT_FALSE(m.Contains("C"));
    // A null key and an empty key are the same bytes.
    ASSERT_FALSE(m.AddOrReplace("", "e1"));
    ASSERT_FALSE(m.AddOrReplace(std::string_view(), "e2"));
    EXPECT_EQ(Walk(m, true), (std::vector<std::string>{"B=2", "A=three", "=e2"}));
    m.Clear();
    EXPECT_TRUE(m.IsEmpty());
    EXPECT_EQ(Walk(m, false), std::vector<std::string>{});
  }
}

TEST(KeepLastValueMapTest, AFullHolderRefusesAndChangesNoInsertion) {
  BytesHolder h(64);
  KeepLastValueMap m(&h);
  ASSERT_FALSE(m.AddOrReplace("k", std::string(20, 'v')));
  // The first key and value take 9 + 33 = 42 bytes, so the second key still fits in 13, leaving 9.
  // Its value is then refused, which exercises a failure after the key was stored.
  core::Error err = m.AddOrReplace("other", std::string(30, 'w'));
  EXPECT_TRUE(core::Is(err, ErrBytesHolderFull()));
  EXPECT_EQ(m.Len(), 1u);
  EXPECT_FALSE(m.Contains("other"));
  EXPECT_EQ(Walk(m, false), (std::vector<std::string>{"k=" + std::string(20, 'v')}));
}

std::vector<std::tuple<uint32_t, uint32_t, bool>> Order(const FirstPassKeySet& s) {
  std::vector<std::tuple<uint32_t, uint32_t, bool>> out;
  auto it = s.InInsertionOrder();
  while (auto n = it.Next()) out.emplace_back(n->Index, n->SkippedBefore, n->IsTombstone);
  return out;
}

TEST(FirstPassKeySetTest, YieldsTheLiveInsertionsWithTheSupersededCountBefore) {
  FirstPassKeySet s(1 << 20);
  ASSERT_FALSE(s.AddOrReplace("A", false));
  ASSERT_FALSE(s.AddOrReplace("B", false));
  ASSERT_FALSE(s.AddOrReplace("A", false));
  using T = std::tuple<uint32_t, uint32_t, bool>;
  // Insertion 0 is superseded by insertion 2, so it is counted in front of the next live one,
  // insertion 1.
  EXPECT_EQ(Order(s), (std::vector<T>{{1, 1, false}, {2, 0, false}}));
  EXPECT_EQ(s.LastInsertion("A"), 2u);
  EXPECT_FALSE(s.LastInsertion("C").has_value());

  // A tombstone superseded by a later value is not reported; a live one is.
  FirstPassKeySet t(1 << 20);
  ASSERT_FALSE(t.AddOrReplace("K", true));
  ASSERT_FALSE(t.AddOrReplace("L", true));
  ASSERT_FALSE(t.AddOrReplace("K", false));
  EXPECT_EQ(Order(t), (std::vector<T>{{1, 1, true}, {2, 0, false}}));
  t.Clear();
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(Order(t), std::vector<T>{});
}

TEST(FirstPassKeySetTest, BoundedByDistinctKeysAndByInsertionNumbers) {
  FirstPassKeySet s(36 * 2);
  EXPECT_EQ(s.MaxKeys(), 2);
  ASSERT_FALSE(s.AddOrReplace("a", false));
  ASSERT_FALSE(s.AddOrReplace("b", false));
  core::Error full = s.AddOrReplace("c", false);
  EXPECT_TRUE(core::Is(full, ErrBytesHolderFull()));
  // Keys already held take no new room, so these ten insertions succeed with the key budget full.
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(s.AddOrReplace(i % 2 ? "a" : "b", false));
  EXPECT_FALSE(s.Contains("c"));
  EXPECT_EQ(s.BufferPercentFull(), 100);
  EXPECT_EQ(s.BufferFreeBytes(), 0);
  EXPECT_EQ(s.BufferSize(), 64);

  // The insertion that would take number 2^32 is refused, even for a key already held, so no
  // position wraps onto an earlier one.
  FirstPassKeySet n(1 << 20);
  n.SetNumInsertionsForTesting(kMaxInsertions - 1);
  ASSERT_FALSE(n.AddOrReplace("x", false));
  EXPECT_TRUE(core::Is(n.AddOrReplace("x", false), ErrBytesHolderFull()));
  EXPECT_TRUE(core::Is(n.AddOrReplace("y", false), ErrBytesHolderFull()));
  auto order = Order(n);
  ASSERT_EQ(order.size(), 1u);
  EXPECT_EQ(std::get<0>(order[0]), UINT32_MAX);
  // Clear also restarts the insertion numbering, otherwise the next insertion would be refused
  // too.
  n.Clear();
  EXPECT_FALSE(n.AddOrReplace("x", false));
}

// Each key costs 36 bytes and the quotient is rounded down: 33554432 / 36 gives 932067 and
// 134217728 / 36 gives 3728270.
TEST(FirstPassKeySetTest, BudgetsOfTheWriters) {
  EXPECT_EQ(FirstPassKeySet(32 * MiB).MaxKeys(), 932067);
  EXPECT_EQ(FirstPassKeySet(128 * MiB).MaxKeys(), 3728270);
}

}  // namespace
}  // namespace vt::stream::segment::records
