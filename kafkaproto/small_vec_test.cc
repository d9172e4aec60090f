#include "kafkaproto/small_vec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kafkaproto/generated/metadata_response.h"

namespace kafkaproto {
namespace {

using Vec = SmallVec<int32_t, 4>;

std::vector<int32_t> Seq(size_t n, int32_t from) {
  std::vector<int32_t> v;
  for (size_t i = 0; i < n; ++i) v.push_back(from + static_cast<int32_t>(i));
  return v;
}

// Lists below, at and past the values held in place: every way of filling, copying and moving
// one keeps exactly the values a vector would, and leaves the source of a move empty and usable.
TEST(SmallVec, KeepsWhatAVectorKeepsInPlaceAndPast) {
  for (size_t n : {0u, 1u, 3u, 4u, 5u, 8u, 9u, 100u}) {
    SCOPED_TRACE(n);
    const std::vector<int32_t> want = Seq(n, 7);
    Vec pushed;
    for (int32_t x : want) pushed.push_back(x);
    EXPECT_EQ(pushed, want);
    EXPECT_EQ(std::vector<int32_t>(pushed), want);

    Vec copied(pushed);
    Vec assigned;
    assigned = Seq(2, 50);  // something to replace
    assigned = pushed;
    EXPECT_EQ(copied, want);
    EXPECT_EQ(assigned, want);
    copied.push_back(-1);  // the copy owns its storage
    EXPECT_EQ(pushed, want);

    Vec moved(std::move(copied));
    EXPECT_EQ(moved.size(), n + 1);
    EXPECT_TRUE(copied.empty());
    copied.push_back(42);
    EXPECT_EQ(copied, std::vector<int32_t>{42});

    Vec moveAssigned = Seq(6, 100);
    moveAssigned = std::move(moved);
    moveAssigned.pop_back();
    EXPECT_EQ(moveAssigned, want);

    Vec fromVector = want;
    EXPECT_EQ(fromVector, pushed);
    fromVector.clear();
    EXPECT_TRUE(fromVector.empty());
    fromVector.resize(n, 3);
    EXPECT_EQ(fromVector, std::vector<int32_t>(n, 3));
  }
}

// A value pushed from the list itself survives the move of the values to the heap.
TEST(SmallVec, PushOfItsOwnElementAcrossGrowth) {
  Vec v = {1, 2, 3, 4};
  v.push_back(v[0]);
  v.push_back(v.back());
  EXPECT_EQ(v, (std::vector<int32_t>{1, 2, 3, 4, 1, 1}));
}

// A fill value taken from the list itself survives growth, in place and on the heap alike, as
// it does for a vector.
TEST(SmallVec, ResizeWithItsOwnElementAcrossGrowth) {
  for (size_t n : {4u, 5u, 8u}) {
    SCOPED_TRACE(n);
    Vec v = Seq(n, 7);
    const size_t grown = 4 * v.capacity() + 3;
    v.resize(grown, v[0]);
    std::vector<int32_t> want = Seq(n, 7);
    want.resize(grown, want[0]);
    EXPECT_EQ(v, want);
  }
}

// A partition with more replicas than are held in place decodes and encodes as it was written,
// and a second decode into the same message replaces the lists.
TEST(SmallVec, ReplicaListsOfAnyLengthRoundTrip) {
  for (int16_t version : {int16_t{1}, int16_t{9}, int16_t{12}}) {
    SCOPED_TRACE(version);
    MetadataResponse m;
    m.SetVersion(version);
    auto& t = m.Topics.emplace_back();
    t.Name = "t";
    for (size_t replicas : {0u, 3u, 4u, 5u, 64u}) {
      auto& p = t.Partitions.emplace_back();
      p.PartitionIndex = static_cast<int32_t>(replicas);
      p.ReplicaNodes = Seq(replicas, 0);
      p.IsrNodes = Seq(replicas > 0 ? replicas - 1 : 0, 1);
      p.OfflineReplicas = Seq(replicas / 2, 1000);
    }
    std::string enc;
    ASSERT_FALSE(m.AppendTo(enc));
    MetadataResponse got;
    got.SetVersion(version);
    ASSERT_FALSE(got.ReadFrom(enc));
    ASSERT_EQ(got.Topics.size(), 1u);
    for (size_t i = 0; i < got.Topics[0].Partitions.size(); ++i) {
      const auto& want = t.Partitions[i];
      const auto& p = got.Topics[0].Partitions[i];
      EXPECT_EQ(p.ReplicaNodes, std::vector<int32_t>(want.ReplicaNodes));
      EXPECT_EQ(p.IsrNodes, std::vector<int32_t>(want.IsrNodes));
      if (version >= 5) {
        EXPECT_EQ(p.OfflineReplicas, std::vector<int32_t>(want.OfflineReplicas));
      }
    }
    // Decoding again into the decoded message leaves nothing of the first decode behind.
    MetadataResponse shorter;
    shorter.SetVersion(version);
    shorter.Topics.emplace_back().Partitions.emplace_back().ReplicaNodes = {9};
    enc.clear();
    ASSERT_FALSE(shorter.AppendTo(enc));
    ASSERT_FALSE(got.ReadFrom(enc));
    ASSERT_EQ(got.Topics.size(), 1u);
    ASSERT_EQ(got.Topics[0].Partitions.size(), 1u);
    EXPECT_EQ(got.Topics[0].Partitions[0].ReplicaNodes, std::vector<int32_t>{9});
    EXPECT_TRUE(got.Topics[0].Partitions[0].IsrNodes.empty());
  }
}

}  // namespace
}  // namespace kafkaproto
