/*
 * Checks the Kafka batches made from fetched records against kafkaproto's own writer and parser,
 * and against each other. The record length that SegmentRecordToKafka returns is compared with the
 * bytes AppendRecord produces. Whole batches then go through EncodeFetchBatch, are parsed and
 * decoded again, and serve as the expected bytes for EncodeFetchBatchInPlace on the same iterator
 * and records. The last two tests cover records that do not compress, an empty read and refused
 * inputs.
 */
#include "pkg/kafka/agent/fetch/encode.h"

#include <gtest/gtest.h>

#include <random>

#include "pkg/crc32c/crc32c.h"

namespace vt::kafka::agent::fetch {
namespace {

TEST(FetchEncodeTest, RecordLengthMatchesEncoder) {
  stream::segment::DecodedRecord rec;
  rec.key = "key";
  const std::string value(300, 'v');
  rec.value = value;
  rec.timestamp_ns = 1'700'000'000'123'456'789;
  rec.headers = {{"h1", "x"}, {"", ""}};
  struct Case {
    bool null_key, null_value;
    int32_t delta;
    int64_t first_ts;
  };
  // The deltas vary the width of the varints that the length has to count: zigzag doubles 70000 to
  // 140000, which takes three bytes, and 2147483000 to 4294966000, which takes five. In the first
  // row first_ts is the record's own time in whole milliseconds.
  for (Case c : std::vector<Case>{{false, false, 0, 1'700'000'000'123},
                                  {true, false, 70000, 0},
                                  {false, true, 5, -1},
                                  {true, true, 2147483000, 1'700'000'000'000}}) {
    rec.key_is_null = c.null_key;
    rec.value_is_null = c.null_value;
    kafkaproto::Record out;
    int64_t len = SegmentRecordToKafka(rec, &out, c.delta, c.first_ts);
    std::string buf;
    kafkaproto::AppendRecord(buf, out);
    // The encoder writes the length varint first; what follows must be `len` bytes.
    auto [written, n] = std::pair<int64_t, size_t>{0, 0};
    uint64_t u = 0;
    int shift = 0;
    for (n = 0; n < buf.size(); ++n) {
      // Seven bits a byte, lowest group first; a clear top bit ends the number, and n stays on
      // that last byte.
      u |= uint64_t(uint8_t(buf[n]) & 0x7f) << shift;
      shift += 7;
      if ((uint8_t(buf[n]) & 0x80) == 0) break;
    }
    // Zigzag undone: an even u is u / 2, an odd one is negative, so 600 gives 300 and 1 gives -1.
    written = static_cast<int64_t>((u >> 1) ^ -(u & 1));
    EXPECT_EQ(written, len);
    EXPECT_EQ(buf.size() - (n + 1), static_cast<size_t>(len));
  }
  // Absent and empty keys have the same length.
  rec.key_is_null = true;
  kafkaproto::Record a, b;
  // rec.key still holds "key" here, so the null flag must win over the bytes. The lengths match
  // because -1 and 0, the two key lengths, zigzag to 1 and 0 and take one byte each.
  int64_t la = SegmentRecordToKafka(rec, &a, 0, 0);
  rec.key_is_null = false;
  rec.key = "";
  int64_t lb = SegmentRecordToKafka(rec, &b, 0, 0);
  EXPECT_EQ(la, lb);
  EXPECT_FALSE(a.key.has_value());
  EXPECT_TRUE(b.key.has_value());

  // A header stored with a null value goes out null (length -1), an empty one empty.
  rec.headers = {{"n", "", true}, {"e", ""}};
  kafkaproto::Record h;
  int64_t lh = SegmentRecordToKafka(rec, &h, 0, 0);
  ASSERT_EQ(h.headers.size(), 2u);
  EXPECT_FALSE(h.headers[0].value.has_value());
  ASSERT_TRUE(h.headers[1].value.has_value());
  EXPECT_EQ(*h.headers[1].value, "");
  std::string hb;
  kafkaproto::AppendRecord(hb, h);
  // 0x02 is the zigzag form of the name's length 1, 0x01 that of -1.
  EXPECT_NE(hb.find(std::string("\x02n\x01", 3)), std::string::npos);  // "n", then length -1
  EXPECT_EQ(hb.size(), static_cast<size_t>(lh) + 1);  // one byte of length, then the record
}

TEST(FetchEncodeTest, BatchRoundTripsThroughKafkaDecoder) {
  // Records at positions 3, 4, 5 of a fetch at 100; the read ended after position 5.
  FetchPartitionIterator it;
  // The batch must start at 100 + 3 = 103 and end before position 6, at 105, which makes
  // last_offset_delta 105 - 103 = 2.
  it.baseOffset = 100;
  it.minOffset = 103;
  it.firstRecordRelativeOffset = 3;
  it.relativeOffset = 6;
  it.firstTimestampMs = 1000;
  it.maxTimestampMs = 1002;
  std::string records;
  for (int i = 0; i < 3; ++i) {
    kafkaproto::Record r;
    r.offset_delta = i;
    r.timestamp_delta = i;
    // Long enough for every codec to make the records smaller.
    std::string v = "value-" + std::to_string(i) + std::string(400, 'v');
    r.value = v;
    kafkaproto::AppendRecord(records, r);
  }
  BatchBytes out;
  for (auto app : {streampb::NOT_SET, streampb::NONE, streampb::GZIP, streampb::SNAPPY,
                   streampb::LZ4, streampb::ZSTD}) {
    // Leftover bytes that the encoder has to drop: kept in front, they would be parsed as the
    // header.
    std::string dst = "garbage";
    kafkaproto::RecordBatch hdr;
    auto kerr = EncodeFetchBatch(it, 3, records, app, /*lz4*/ 3, &dst, &hdr);
    ASSERT_FALSE(kerr) << kerr->Error();
    size_t consumed = 0;
    auto batch = kafkaproto::ParseRecordBatch(dst, &consumed);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    EXPECT_EQ(consumed, dst.size());
    EXPECT_EQ(batch->base_offset, 103);
    EXPECT_EQ(batch->last_offset_delta, 2);
    EXPECT_EQ(batch->num_records, 3);
    EXPECT_EQ(batch->base_timestamp, 1000);
    EXPECT_EQ(batch->max_timestamp, 1002);
    EXPECT_EQ(batch->partition_leader_epoch, 0);
    EXPECT_EQ(batch->producer_id, 0);
    EXPECT_EQ(batch->base_sequence, 0);
    // The enum runs one above Kafka's codec numbers, so GZIP (2) is codec 1; NOT_SET takes the
    // default passed in, 3.
    EXPECT_EQ(batch->Codec(), app == streampb::NOT_SET ? 3 : static_cast<int>(app) - 1);
    EXPECT_EQ(hdr.crc, batch->crc);
    kafkaproto::RecordStorage storage;
    auto recs = kafkaproto::DecodeRecords(*batch, storage);
    ASSERT_TRUE(recs.ok()) << recs.error().message();
    ASSERT_EQ(recs->size(), 3u);
    EXPECT_EQ((*recs)[2].value->substr(0, 8), "value-2v");

    // Records read behind room for the header make the same batch, written in that room when
    // uncompressed (the records are not moved) and in new storage when compressed; out is
    // reused from the codec before, whose bytes must not show through.
    std::string in_place = std::string(kFetchBatchHeaderBytes, '\x7f') + records;
    // Noted before the call: the string is far too long to be stored inline, so a moved buffer
    // keeps this address and a copied one would not.
    const char* records_at = in_place.data() + kFetchBatchHeaderBytes;
    kafkaproto::RecordBatch in_place_hdr;
    kerr = EncodeFetchBatchInPlace(it, 3, in_place, app, 3, &out, &in_place_hdr);
    ASSERT_FALSE(kerr) << kerr->Error();
    EXPECT_EQ(out.view(), dst);
    EXPECT_EQ(in_place_hdr.crc, hdr.crc);
    if (batch->Codec() == 0) {
      EXPECT_EQ(out.data() + kFetchBatchHeaderBytes, records_at);
      EXPECT_TRUE(in_place.empty()) << "the answer took the records' buffer";
    } else {
      // The caller reuses the records' room for its next read.
      EXPECT_EQ(in_place.substr(kFetchBatchHeaderBytes), records);
    }
  }
}

TEST(FetchEncodeTest, RecordsTheCodecDoesNotShrinkGoPlainUnlessTheTopicSetTheCodec) {
  FetchPartitionIterator it;
  it.minOffset = 7;
  it.relativeOffset = 2;
  it.firstTimestampMs = 1000;
  it.maxTimestampMs = 1000;
  // A fixed seed gives the same random bytes on each run, and random bytes leave a codec nothing
  // to shorten.
  std::mt19937_64 rng(42);
  std::string records;
  std::vector<std::string> values;
  for (int i = 0; i < 2; ++i) {
    std::string v(3000, '\0');
    for (char& c : v) c = static_cast<char>(rng());
    values.push_back(v);
    kafkaproto::Record r;
    r.offset_delta = i;
    // The value may point into values.back(), so the record is written out before the next
    // push_back can move the strings.
    r.value = values.back();
    kafkaproto::AppendRecord(records, r);
  }
  struct Case {
    streampb::CompressionType app;
    uint8_t default_codec;
    int codec;
  };
  // The agent's default codec, whichever, gives way; a topic's own codec stays.
  const Case cases[] = {{streampb::NOT_SET, 3, 0}, {streampb::NOT_SET, 1, 0},
                        {streampb::NOT_SET, 4, 0}, {streampb::LZ4, 3, 3},
                        {streampb::GZIP, 3, 1},    {streampb::NONE, 3, 0}};
  for (const Case& c : cases) {
    // Names the row in a failure: LZ4 (4) with default 3 shows as 43.
    SCOPED_TRACE(static_cast<int>(c.app) * 10 + c.default_codec);
    std::string dst;
    kafkaproto::RecordBatch hdr;
    ASSERT_FALSE(EncodeFetchBatch(it, 2, records, c.app, c.default_codec, &dst, &hdr));
    std::string in_place = std::string(kFetchBatchHeaderBytes, '\0') + records;
    const char* records_at = in_place.data() + kFetchBatchHeaderBytes;
    BatchBytes out;
    kafkaproto::RecordBatch in_place_hdr;
    ASSERT_FALSE(
        EncodeFetchBatchInPlace(it, 2, in_place, c.app, c.default_codec, &out, &in_place_hdr));
    EXPECT_EQ(out.view(), dst);
    EXPECT_EQ(in_place_hdr.attributes, hdr.attributes);
    size_t consumed = 0;
    auto batch = kafkaproto::ParseRecordBatch(dst, &consumed);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    EXPECT_EQ(batch->Codec(), c.codec);
    if (c.codec == 0) {
      EXPECT_EQ(dst.size(), kFetchBatchHeaderBytes + records.size());
      EXPECT_EQ(out.data() + kFetchBatchHeaderBytes, records_at) << "the records stay in place";
    }
    kafkaproto::RecordStorage storage;
    auto recs = kafkaproto::DecodeRecords(*batch, storage);
    ASSERT_TRUE(recs.ok()) << recs.error().message();
    ASSERT_EQ(recs->size(), 2u);
    EXPECT_EQ(*(*recs)[1].value, values[1]);
  }
}

TEST(FetchEncodeTest, EmptyReadAndBadInputs) {
  FetchPartitionIterator it;
  std::string dst;
  kafkaproto::RecordBatch hdr;
  // No records is not an error: the answer is a bare 61-byte header.
  ASSERT_FALSE(EncodeFetchBatch(it, 0, "", streampb::NONE, 0, &dst, &hdr));
  EXPECT_EQ(dst.size(), 61u);
  EXPECT_EQ(hdr.num_records, 0);

  // 9 is no known compression type; the error is 76, Kafka's unsupported compression type, rather
  // than a silent fall back to the default codec.
  auto kerr = EncodeFetchBatch(it, 0, "", static_cast<streampb::CompressionType>(9), 0, &dst, &hdr);
  ASSERT_TRUE(kerr);
  EXPECT_EQ(kerr->Code(), 76);
  EXPECT_EQ(kerr->SubError(), "unkown compression codec: 9");

  // The iterator is reused, so the bad timestamp type stays until it is set to 1 below; 56 is
  // Kafka's storage error.
  it.timestampType = 7;
  kerr = EncodeFetchBatch(it, 0, "", streampb::NONE, 0, &dst, &hdr);
  ASSERT_TRUE(kerr);
  EXPECT_EQ(kerr->Code(), 56);

  // Log-append time sets attribute bit 3.
  it.timestampType = 1;
  ASSERT_FALSE(EncodeFetchBatch(it, 0, "", streampb::NONE, 0, &dst, &hdr));
  EXPECT_EQ(hdr.attributes & 0x08, 0x08);
  EXPECT_EQ(*ParseFetchCodec("zstd"), 4);
  EXPECT_FALSE(ParseFetchCodec("brotli").ok());
}

}  // namespace
}  // namespace vt::kafka::agent::fetch
