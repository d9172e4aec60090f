// An answer encoded with its large byte values left where they lie: written out piece by piece
// it is byte for byte the answer encoded whole, at every version's length form.

#include "kafkaproto/splice.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kafkaproto/generated/messages.h"

namespace kafkaproto {
namespace {

// The encoded form with the left-out values put back where they belong.
std::string Joined(const std::string& frame, const std::vector<wire::Splice>& splices) {
  std::string out;
  size_t at = 0;
  for (const wire::Splice& s : splices) {
    EXPECT_GE(s.at, at);
    out.append(frame, at, s.at - at);
    out.append(s.bytes);
    at = s.at;
  }
  out.append(frame, at, std::string::npos);
  return out;
}

TEST(Splicing, LargeViewsAreLeftOutAndPutBackGiveTheWholeEncoding) {
  const std::string big1(100'000, 'a'), big2(70'000, 'b'), small(100, 'c');
  std::string owned(80'000, 'd');  // owned bytes are copied whatever their size
  for (int16_t v : {4, 11, 12, 16}) {
    SCOPED_TRACE("version " + std::to_string(v));
    FetchResponse r;
    r.SetVersion(v);
    auto& t = r.Responses.emplace_back();
    t.Topic = "t";
    auto& p0 = t.Partitions.emplace_back();
    p0.PartitionIndex = 0;
    p0.Records = Bytes::View(big1);
    auto& tx = p0.AbortedTransactions->emplace_back();
    tx.ProducerId = 7;
    auto& p1 = t.Partitions.emplace_back();
    p1.PartitionIndex = 1;
    p1.Records = Bytes::View(small);
    auto& p2 = t.Partitions.emplace_back();
    p2.PartitionIndex = 2;
    p2.Records = std::nullopt;
    auto& t2 = r.Responses.emplace_back();
    t2.Topic = "u";
    t2.Partitions.emplace_back().Records = Bytes(owned);
    t2.Partitions.emplace_back().Records = Bytes::View(big2);

    std::string whole = "prefix";
    ASSERT_FALSE(r.AppendTo(whole));
    std::string frame = "prefix";
    std::vector<wire::Splice> splices;
    {
      wire::SpliceScope scope(&frame, 32 << 10);
      // Another buffer encoded while the scope is open is encoded whole.
      std::string other;
      ASSERT_FALSE(r.AppendTo(other));
      EXPECT_EQ(other, whole.substr(6));
      ASSERT_FALSE(r.AppendTo(frame));
      splices = scope.Take();
    }
    ASSERT_EQ(splices.size(), 2u);
    EXPECT_EQ(splices[0].bytes.data(), big1.data());
    EXPECT_EQ(splices[0].bytes.size(), big1.size());
    EXPECT_EQ(splices[1].bytes.data(), big2.data());
    EXPECT_EQ(frame.size() + big1.size() + big2.size(), whole.size());
    EXPECT_TRUE(Joined(frame, splices) == whole);

    // Once the scope is closed, nothing is left out.
    std::string after;
    ASSERT_FALSE(r.AppendTo(after));
    EXPECT_TRUE(after == whole.substr(6));
  }
}

}  // namespace
}  // namespace kafkaproto
