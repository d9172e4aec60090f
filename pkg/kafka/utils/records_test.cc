#include "pkg/kafka/utils/records.h"

#include <gtest/gtest.h>

namespace vt::kafka::utils {
namespace {

std::string Encode(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    kafkaproto::Record r;
    r.offset_delta = i;
    std::string v = "v" + std::to_string(i);
    r.value = v;
    kafkaproto::AppendRecord(out, r);
  }
  return out;
}

TEST(DecodeRecords, Counts) {
  std::string five = Encode(5);
  EXPECT_TRUE(DecodeRecords(0, five).records.empty());
  auto all = DecodeRecords(5, five);
  ASSERT_EQ(all.records.size(), 5u);
  EXPECT_EQ(all.records[4].value.value_or(""), "v4");
  // A batch that announces more records than it holds yields those it has.
  auto ten = DecodeRecords(10, five);
  EXPECT_EQ(ten.records.size(), 5u);
  EXPECT_FALSE(ten.err);
  EXPECT_FALSE(ten.kerr);
}

TEST(DecodeRecords, CountsFromTheClientAreBounded) {
  std::string five = Encode(5);
  auto neg = DecodeRecords(-1, five);
  ASSERT_TRUE(neg.kerr);
  EXPECT_EQ(neg.kerr->Code(), 2);
  // A huge count reserves nothing beyond the bytes and yields the records present.
  auto huge = DecodeRecords(2000000000, five);
  EXPECT_FALSE(huge.kerr);
  EXPECT_EQ(huge.records.size(), 5u);
}

TEST(DecodeRecords, OversizedRecord) {
  // A length prefix announcing 32,000,000 bytes in total passes the size test (and then stops
  // short); one byte more is MESSAGE_TOO_LARGE.
  auto prefix = [](int64_t len) {
    std::string s;
    uint64_t z = static_cast<uint64_t>((len << 1) ^ (len >> 63));
    while (z >= 0x80) {
      s.push_back(static_cast<char>(z | 0x80));
      z >>= 7;
    }
    s.push_back(static_cast<char>(z));
    return s;
  };
  std::string at = prefix(32000000 - 4) + std::string(16, 'x');
  auto ok = DecodeRecords(1, at);
  EXPECT_FALSE(ok.kerr);
  std::string over = prefix(32000000 - 3) + std::string(16, 'x');
  auto big = DecodeRecords(1, over);
  ASSERT_TRUE(big.kerr);
  EXPECT_EQ(big.kerr->Code(), 10);
  EXPECT_EQ(big.kerr->SubError(), "maximum:32000000B, actual:32000001B");
}

}  // namespace
}  // namespace vt::kafka::utils
