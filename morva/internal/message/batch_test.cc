/*
 * Checks how a batch resolves indices, fills empty slots lazily, copies its parts, gathers their
 * bytes and sums their collapsed counts. Each test builds its own batches, so none depends on
 * another having run.
 */
#include "morva/internal/message/batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "morva/internal/message/collapsed_count.h"

namespace morva::message {
namespace {

TEST(BatchTest, GetCountsFromTheEndAndNeverStoresOutsiders) {
  Batch b = QuickBatch({Bytes("0"), Bytes("1"), Bytes("2")});
  EXPECT_EQ(b.Get(-1).AsBytes().view(), "2");
  EXPECT_EQ(b.Get(0).AsBytes().view(), "0");
  // With three parts the valid indices run from -3 to 2, so 3 and -4 are the nearest misses on
  // either side.
  for (int64_t outside : {3, -4, 100}) {
    Part p = b.Get(outside);
    EXPECT_TRUE(p.IsEmpty());
    EXPECT_EQ(b.Len(), 3u);
  }
  EXPECT_FALSE(b.Get(3).SameMessage(b.Get(3)));  // a fresh part each time
  Batch none;
  EXPECT_TRUE(none.Get(0).IsEmpty());
  EXPECT_EQ(none.Len(), 0u);
}

TEST(BatchTest, EmptySlotsAreFilledOnFirstTouch) {
  Batch b(3);
  b.Set(0, Part(Bytes("a")));
  // SlotFilled only looks, so it has to be asked before Get(1), which fills the slot.
  EXPECT_FALSE(b.SlotFilled(1));
  Part first = b.Get(1);
  EXPECT_TRUE(first.IsEmpty());
  EXPECT_TRUE(b.SlotFilled(1));
  EXPECT_TRUE(b.Get(1).SameMessage(first));

  Batch copy = b.ShallowCopy();  // the unfilled slot 2 becomes a new empty part in the copy
  EXPECT_TRUE(copy.SlotFilled(2));
  EXPECT_FALSE(b.SlotFilled(2));

  std::vector<size_t> seen;
  EXPECT_EQ(b.Iter([&](size_t i, Part&) {
               seen.push_back(i);
               // Stopping at index 1 means the walk never touches slot 2, which is why that slot
               // is still unfilled afterwards.
               return i == 1 ? vt::core::Error("stop") : vt::core::Error();
             }).message(),
            "stop");
  EXPECT_EQ(seen, (std::vector<size_t>{0, 1}));
  EXPECT_FALSE(b.SlotFilled(2));
}

TEST(BatchTest, Copies) {
  Batch b = QuickBatch({Bytes(std::string(30, 'x'))});
  b.Get(0).MetaSetMut("k", Value::Int(1));
  Batch shallow = b.ShallowCopy();
  Batch deep = b.DeepCopy();
  EXPECT_TRUE(shallow.Get(0).AsBytes().SharesBufferWith(b.Get(0).AsBytes()));
  EXPECT_FALSE(deep.Get(0).AsBytes().SharesBufferWith(b.Get(0).AsBytes()));
  // Metadata is copy-on-write, so writing 2 and 3 through the copies must leave the 1 in the
  // original.
  shallow.Get(0).MetaSetMut("k", Value::Int(2));
  deep.Get(0).MetaSetMut("k", Value::Int(3));
  EXPECT_EQ(b.Get(0).MetaGetStr("k"), "1");
  EXPECT_FALSE(shallow.Get(0).SameMessage(b.Get(0)));
}

TEST(BatchTest, AllBytes) {
  Batch none;
  // An empty batch succeeds with no value, whereas the batch below gives two entries although one
  // part is empty.
  auto absent = GetAllBytes(none);
  ASSERT_TRUE(absent.ok());
  EXPECT_FALSE(absent->has_value());

  Batch b = QuickBatch({Bytes("a"), Bytes("")});
  auto all = GetAllBytes(b);
  ASSERT_TRUE(all.ok());
  ASSERT_TRUE(all->has_value());
  ASSERT_EQ((*all)->size(), 2u);
  EXPECT_EQ((**all)[0].view(), "a");

  Part bad;
  // NaN has no JSON form, so asking this part for its bytes fails; the error names its index, 2.
  bad.SetStructured(Value::Float(std::nan("")));
  b.Append(bad);
  auto failed = GetAllBytes(b);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "message 2: unsupported value: NaN");
}

TEST(BatchTest, CollapsedCounts) {
  const vt::core::Context fresh;
  EXPECT_EQ(CtxCollapsedCount(fresh), 1);
  const vt::core::Context five = CtxWithCollapsedCount(fresh, 5);
  EXPECT_EQ(CtxCollapsedCount(five), 5);
  const vt::core::Context three = CtxWithCollapsedCount(fresh, 3);
  EXPECT_EQ(CtxCollapsedCount(CtxWithCollapsedCount(three, 5)), 7);
  Batch b(1);
  // The appended part stands for 3 + 5 - 1 = 7 messages, which with the slot's 1 gives 8.
  b.Append(Part().WithContext(CtxWithCollapsedCount(three, 5)));
  EXPECT_EQ(MessageCollapsedCount(b), 8);  // the empty slot counts 1
}

}  // namespace
}  // namespace morva::message
