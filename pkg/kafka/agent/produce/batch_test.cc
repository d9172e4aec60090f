#include "pkg/kafka/agent/produce/batch.h"

#include <gtest/gtest.h>

#include "pkg/kafka/agent/produce/fakes.h"
#include "zolvane/pkg/kbin/kbin.h"

namespace vt::kafka::agent::produce {
namespace {

std::string Records(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    kafkaproto::Record r;
    std::string k = "key" + std::to_string(i);
    r.key = k;
    r.value = "v";
    kafkaproto::AppendRecord(out, r);
  }
  return out;
}

// The decoded records and their headers, reusing one pair of lists as the Produce path does.
struct Decoded {
  std::vector<DecodedRecord> records;
  std::vector<DecodedHeader> headers;
  DecodeResult Run(std::string_view data, int32_t count) {
    return DecodeRecords(data, count, &records, &headers);
  }
  size_t Count(std::string_view data, int32_t count) {
    Run(data, count);
    return records.size();
  }
};

TEST(DecodeRecordsTest, CountsAndShortInput) {
  std::string five = Records(5);
  Decoded d;
  EXPECT_EQ(d.Count(five, 0), 0u);
  DecodeResult r = d.Run(five, 10);  // announces more than it holds
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(r.Kafka);
  ASSERT_EQ(d.records.size(), 5u);
  EXPECT_EQ(d.records[4].Key, "key4");
  EXPECT_EQ(d.records[4].Value, "v");
  EXPECT_EQ(d.records[0].Length, static_cast<int32_t>(five.size() / 5 - 1));
  EXPECT_EQ(d.Count(five + "trailing", 5), 5u);  // later bytes ignored
  EXPECT_EQ(d.Count(five, 3), 3u);
  // A huge claimed count does not allocate for it.
  EXPECT_EQ(d.Count(five, 2'000'000'000), 5u);
  EXPECT_LT(d.records.capacity(), 100u);
  // A negative length prefix stops the decoding.
  std::string neg;
  zolvane::kbin::AppendVarint(neg, -4);
  EXPECT_EQ(d.Count(neg + five, 5), 0u);
  // A record that cannot be read.
  std::string bad;
  zolvane::kbin::AppendVarint(bad, 3);
  bad += std::string("\x00\x00\x00", 3);
  DecodeResult b = d.Run(five.substr(0, five.size() / 5) + bad, 2);
  EXPECT_TRUE(b.Err);
  EXPECT_EQ(d.records.size(), 1u);
}

// Every field as the client wrote it: null and empty keys and values apart, headers of each
// record in order (one list for the whole batch), timestamp deltas kept.
TEST(DecodeRecordsTest, FieldsAndHeaders) {
  std::string data;
  kafkaproto::Record a;
  a.timestamp_delta = -7;
  a.value = "";
  a.headers = {{"h1", std::string_view("x")}, {"h2", std::nullopt}};
  kafkaproto::AppendRecord(data, a);
  kafkaproto::Record b;
  b.key = "";
  b.timestamp_delta = 1'000'000'000'000;
  b.headers = {{"h3", std::string_view("")}};
  kafkaproto::AppendRecord(data, b);
  Decoded d;
  DecodeResult r = d.Run(data, 2);
  ASSERT_FALSE(r.Err) << r.Err.message();
  ASSERT_EQ(d.records.size(), 2u);
  EXPECT_FALSE(d.records[0].Key.has_value());
  EXPECT_EQ(d.records[0].Value, "");
  EXPECT_EQ(d.records[0].TimestampDelta, -7);
  EXPECT_EQ(d.records[1].Key, "");
  EXPECT_FALSE(d.records[1].Value.has_value());
  EXPECT_EQ(d.records[1].TimestampDelta, 1'000'000'000'000);
  ASSERT_EQ(d.headers.size(), 3u);
  EXPECT_EQ(d.records[0].HeaderBegin, 0u);
  EXPECT_EQ(d.records[0].HeaderCount, 2u);
  EXPECT_EQ(d.records[1].HeaderBegin, 2u);
  EXPECT_EQ(d.headers[0].Key, "h1");
  EXPECT_EQ(d.headers[0].Value, "x");
  EXPECT_FALSE(d.headers[1].Value.has_value());
  EXPECT_EQ(d.headers[2].Value, "");
  // A record whose length claims more bytes than its fields use is refused.
  std::string one;
  kafkaproto::AppendRecord(one, a);
  ASSERT_LT(one.size(), 60u);  // a one-byte length prefix
  std::string padded;
  zolvane::kbin::AppendVarint(padded, static_cast<int32_t>(one.size()));
  EXPECT_TRUE(d.Run(padded + one.substr(1) + "z", 1).Err);
}

TEST(DecodeRecordsTest, SizeLimitIsCheckedBeforeTheBytes) {
  for (int64_t total : {int64_t{32'000'000}, int64_t{32'000'001}}) {
    std::string prefix;
    // A four-byte varint for lengths of this size.
    zolvane::kbin::AppendVarint(prefix, static_cast<int32_t>(total - 4));
    ASSERT_EQ(prefix.size(), 4u);
    Decoded d;
    DecodeResult r = d.Run(prefix + "short", 1);
    if (total == 32'000'000) {
      EXPECT_FALSE(r.Kafka);
      EXPECT_TRUE(d.records.empty());
    } else {
      ASSERT_TRUE(r.Kafka);
      EXPECT_EQ(r.Kafka->Code(), 10);
      EXPECT_EQ(r.Kafka->SubError(), "maximum:32000000B, actual:32000001B");
    }
  }
}

TEST(ValidateRecordBatchTest, VersionRules) {
  struct Case {
    int16_t version;
    int8_t magic;
    int32_t num_records;
    uint8_t codec;
    int16_t code;  // 0: passes
    const char* text;
  };
  const Case cases[] = {
      {2, 1, 0, 7, 0, ""},
      {3, 2, 0, 0, 87, "produce requests with version 3 must have at least one record batch"},
      {3, 1, 1, 0, 87,
       "produce requests with version 3 and magic 1 are only allowed to contain record batches "
       "with magic version 2, but contains 1"},
      {3, 2, 1, 4, 76, "produce requests with version 3 are not allowed to use ZStandard"},
      {6, 2, 1, 5, 76, "unknown compression type"},
      {7, 2, 1, 4, 0, ""},
      {7, 2, 1, 6, 0, ""},
      {9, 2, 1, 3, 0, ""},
  };
  for (const Case& c : cases) {
    BatchHeader h;
    h.Magic = c.magic;
    h.NumRecords = c.num_records;
    h.Attributes = c.codec | 0x08;
    auto err = ValidateRecordBatch(c.version, h);
    SCOPED_TRACE(c.version);
    if (c.code == 0) {
      EXPECT_FALSE(err.has_value()) << err->Error();
    } else {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(err->Code(), c.code);
      EXPECT_NE(err->SubError().find(c.text), std::string::npos) << err->SubError();
    }
  }
}

TEST(ReadBatchHeaderTest, FieldsAndBounds) {
  std::string b = fakes::MakeBatch(
      {fakes::Rec("k", "v")},
      {.first_timestamp = 77, .producer_id = 5, .producer_epoch = 2, .base_sequence = 3});
  auto h = ReadBatchHeader(b + "after");
  ASSERT_TRUE(h.ok()) << h.error().message();
  EXPECT_EQ(h.value().Magic, 2);
  EXPECT_EQ(h.value().FirstTimestamp, 77);
  EXPECT_EQ(h.value().ProducerID, 5);
  EXPECT_EQ(h.value().ProducerEpoch, 2);
  EXPECT_EQ(h.value().FirstSequence, 3);
  EXPECT_EQ(h.value().NumRecords, 1);
  EXPECT_EQ(h.value().Records.size(), b.size() - kBatchHeaderSize);
  EXPECT_EQ(h.value().CRC, utils::ComputeCRC(b));

  std::string small = b;
  fakes::PutBE(small, 8, 48, 4);
  EXPECT_FALSE(ReadBatchHeader(small).ok());
  std::string exact = b.substr(0, kBatchHeaderSize);
  fakes::PutBE(exact, 8, 49, 4);
  ASSERT_TRUE(ReadBatchHeader(exact).ok());
  EXPECT_TRUE(ReadBatchHeader(exact).value().Records.empty());
  EXPECT_FALSE(ReadBatchHeader(b.substr(0, b.size() - 1)).ok());
  EXPECT_FALSE(ReadBatchHeader("").ok());
}

}  // namespace
}  // namespace vt::kafka::agent::produce
