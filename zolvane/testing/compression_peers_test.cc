// zolvane's codecs against real peers: batches kcat produced into the mock cluster with each
// codec decompress, and batches zolvane compressed read back through kcat with CRC checks.

#include <gtest/gtest.h>

#include <chrono>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/generated/produce_request.h"
#include "kafkaproto/generated/produce_response.h"
#include "kafkaproto/record_batch.h"
#include "pkg/crc32c/crc32c.h"
#include "tests/e2e/harness.h"
#include "zolvane/pkg/kbin/kbin.h"
#include "zolvane/pkg/zir/compression.h"
#include "zolvane/testing/mock_cluster.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using namespace std::chrono_literals;
using vt::e2e::KafkaConn;

// The index makes each value distinct, so a lost, repeated or reordered record shows up in a
// comparison. The run of 40 equal letters gives the codecs something to shrink; the letter wraps
// after 26, so value 27 is filled with 'b'. No newline is added, which lets the tests use one line
// per value with kcat.
std::vector<std::string> Values(int n, const std::string& tag) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(tag + "-value-" + std::to_string(i) + "-" +
                  std::string(40, static_cast<char>('a' + i % 26)));
  }
  return out;
}

// The record batches of partition 0 of topic, fetched from the broker at port.
std::vector<std::string> FetchBatches(int port, const std::string& topic) {
  KafkaConn c(port);
  kafkaproto::FetchRequest req;
  req.SetVersion(7);
  req.MaxWaitMs = 100;
  req.MinBytes = 1;
  req.MaxBytes = 10 << 20;
  kafkaproto::FetchRequest::FetchTopic t;
  t.Topic = topic;
  kafkaproto::FetchRequest::FetchPartition p;
  p.Partition = 0;
  p.FetchOffset = 0;
  p.PartitionMaxBytes = 10 << 20;
  t.Partitions.push_back(p);
  req.Topics.push_back(t);
  auto resp = c.Call<kafkaproto::FetchResponse>(req);
  std::vector<std::string> batches;
  // A failed call yields an empty list, which the caller notices when it compares the values.
  if (!resp) return batches;
  const auto& part = resp->Responses.at(0).Partitions.at(0);
  EXPECT_EQ(part.ErrorCode, 0);
  std::string_view rest = part.Records ? part.Records->view() : std::string_view();
  // The record data is a run of batches laid end to end. The parser reports how many bytes the
  // first one took, and that prefix is copied out and dropped from the view. A tail that doesn't
  // parse, such as a batch cut off by the size limit, ends the loop and is left out.
  while (!rest.empty()) {
    size_t used = 0;
    auto b = kafkaproto::ParseRecordBatch(rest, &used);
    if (!b.ok()) break;
    batches.emplace_back(rest.substr(0, used));
    rest.remove_prefix(used);
  }
  return batches;
}

// The values of one batch, decompressed by zolvane's decompressor.
std::vector<std::string> DecodeWithZolvane(const std::string& bytes, uint8_t* codec) {
  auto batch = kafkaproto::ParseRecordBatch(bytes);
  EXPECT_TRUE(batch.ok());
  if (!batch.ok()) return {};
  *codec = batch->Codec();
  auto d = zir::decompressor::newDecompressor();
  auto plain = d->decompress(batch->records, batch->Codec(), 1 << 20);
  EXPECT_TRUE(plain.ok()) << plain.error().message();
  if (!plain.ok()) return {};
  kafkaproto::RecordBatch raw = *batch;
  // The records are plain bytes from here on, so the codec bits are cleared to keep the header in
  // step with them. The other attribute bits stay as they were.
  raw.attributes &= ~kafkaproto::kAttrCodecMask;
  // This is only a view: plain has to stay alive until the values have been copied out below.
  raw.records = plain->view();
  kafkaproto::RecordStorage storage;
  auto records = kafkaproto::DecodeRecords(raw, storage);
  EXPECT_TRUE(records.ok()) << records.error().message();
  std::vector<std::string> values;
  if (records.ok()) {
    // Copies each value into its own string, since the decoded records don't outlive this
    // function. A null value becomes an empty string.
    for (const auto& r : *records) values.emplace_back(r.value.value_or(""));
  }
  return values;
}

// A magic-2 batch whose records section zolvane compressed, with its CRC-32C.
std::string ZolvaneBatch(const std::vector<std::string>& values, zir::CompressionCodec codec,
                         uint8_t* used) {
  std::string records;
  for (size_t i = 0; i < values.size(); ++i) {
    kafkaproto::Record r;
    // Offsets are stored relative to the batch's base offset, so the deltas run from 0 to size -
    // 1.
    r.offset_delta = static_cast<int32_t>(i);
    r.value = values[i];
    kafkaproto::AppendRecord(records, r);
  }
  auto comp = *zir::compressor::newCompressor({codec});
  std::string dst;
  auto out = comp->compress(dst, records, 7);
  EXPECT_TRUE(out.first.has_value());
  *used = static_cast<uint8_t>(out.second);
  const std::string_view body = *out.first;
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::string after_crc;  // attributes to the end
  // The attributes carry the codec number the compressor returned, not the one requested, so the
  // header describes the body as it really is.
  kbin::AppendInt16(after_crc, out.second);
  // The last offset delta, 39 for 40 values. An empty list would give -1, so callers pass at least
  // one value.
  kbin::AppendInt32(after_crc, static_cast<int32_t>(values.size() - 1));
  kbin::AppendInt64(after_crc, now);
  kbin::AppendInt64(after_crc, now);
  // Producer id, producer epoch and base sequence are all -1, marking a batch from a producer that
  // is neither idempotent nor transactional.
  kbin::AppendInt64(after_crc, -1);
  kbin::AppendInt16(after_crc, -1);
  kbin::AppendInt32(after_crc, -1);
  // The record count stays outside the compressed body, as do all header fields; only the records
  // themselves are compressed.
  kbin::AppendInt32(after_crc, static_cast<int32_t>(values.size()));
  after_crc.append(body);
  std::string batch;
  kbin::AppendInt64(batch, 0);
  // The length counts what follows this field: leader epoch (4), magic (1), CRC (4) and the rest.
  // The fixed fields in after_crc take 40 bytes, so a 100-byte body gives 149.
  kbin::AppendInt32(batch, static_cast<int32_t>(4 + 1 + 4 + after_crc.size()));
  kbin::AppendInt32(batch, -1);
  kbin::AppendInt8(batch, 2);
  // The checksum covers attributes to the end, which is why that part is assembled first. Base
  // offset and leader epoch lie outside it, so a broker can set them without recomputing it.
  kbin::AppendUint32(batch, vt::crc32c::Value(after_crc));
  batch += after_crc;
  return batch;
}

// Gives each test its own single-broker cluster, so topics from one test can't collide with those
// of another. A fatal failure in SetUp keeps the test body from running.
class CompressionPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
    auto mc = MockCluster::Start(1);
    ASSERT_TRUE(mc.ok()) << mc.error().message();
    mc_ = std::move(*mc);
  }
  std::unique_ptr<MockCluster> mc_;
};

TEST_F(CompressionPeers, BatchesKcatProducedDecompress) {
  struct {
    const char* kcat_codec;
    // The number expected in the codec bits of the batch attributes.
    uint8_t codec;
  } codecs[] = {{"gzip", 1}, {"snappy", 2}, {"lz4", 3}, {"zstd", 4}};
  for (const auto& c : codecs) {
    SCOPED_TRACE(c.kcat_codec);
    const std::string topic = std::string("kcat-") + c.kcat_codec;
    ASSERT_FALSE(mc_->CreateTopic(topic, 1, 1));
    std::vector<std::string> values = Values(50, c.kcat_codec);
    std::string input;
    for (const auto& v : values) input += v + "\n";
    std::string out, err;
    // The linger time lets kcat gather lines into batches before sending. Partition 0 is named
    // explicitly because FetchBatches reads only that one.
    ASSERT_TRUE(Kcat({"-P", "-b", mc_->BootstrapServers(), "-t", topic, "-p", "0", "-z",
                      c.kcat_codec, "-X", "linger.ms=100"},
                     input, &out, &err))
        << err;
    std::vector<std::string> got;
    for (const std::string& batch : FetchBatches(FirstPort(mc_->BootstrapServers()), topic)) {
      // Starts at 0, which matches none of the expected codecs, so a batch that fails to parse
      // also fails the check below.
      uint8_t codec = 0;
      for (auto& v : DecodeWithZolvane(batch, &codec)) got.push_back(std::move(v));
      EXPECT_EQ(codec, c.codec);
    }
    // Values are joined across batches first, so the result doesn't depend on how kcat split them.
    EXPECT_EQ(got, values);
  }
}

TEST_F(CompressionPeers, BatchesZolvaneCompressedReadBackWithCrcChecks) {
  const zir::CompressionCodec codecs[] = {zir::GzipCompression(),
                                          zir::GzipCompression().WithLevel(9),
                                          zir::SnappyCompression(),
                                          zir::Lz4Compression(),
                                          zir::Lz4Compression().WithLevel(131072),
                                          zir::ZstdCompression(),
                                          zir::ZstdCompression().WithLevel(4)};
  const int port = FirstPort(mc_->BootstrapServers());
  int n = 0;
  for (const zir::CompressionCodec& codec : codecs) {
    SCOPED_TRACE(std::to_string(codec.codec) + "/" + std::to_string(codec.level));
    // Named by a counter because some codecs appear twice with different levels, and a name built
    // from the codec alone would repeat.
    const std::string topic = "zolvane-" + std::to_string(n++);
    ASSERT_FALSE(mc_->CreateTopic(topic, 1, 1));
    std::vector<std::string> values = Values(40, topic);
    uint8_t used = 0;
    std::string batch = ZolvaneBatch(values, codec, &used);
    EXPECT_EQ(used, codec.codec);

    KafkaConn c(port);
    kafkaproto::ProduceRequest req;
    // Produce version 7 is the first that allows zstd batches, so one version serves the whole
    // list.
    req.SetVersion(7);
    // Waits for the leader's answer, so the batch has been handled before kcat reads; with 0 there
    // would be no response to check.
    req.Acks = 1;
    req.TimeoutMs = 5000;
    kafkaproto::ProduceRequest::TopicProduceData t;
    t.Name = topic;
    kafkaproto::ProduceRequest::PartitionProduceData p;
    p.Index = 0;
    p.Records = kafkaproto::Bytes(batch);
    t.PartitionData.push_back(p);
    req.TopicData.push_back(t);
    auto resp = c.Call<kafkaproto::ProduceResponse>(req);
    ASSERT_NE(resp, nullptr);
    EXPECT_EQ(resp->Responses.at(0).PartitionResponses.at(0).ErrorCode, 0);

    std::string out, err;
    // CRC checking is off by default in librdkafka, so it is switched on here to test the checksum
    // too. The -e flag makes kcat exit at the partition's end instead of waiting for more.
    ASSERT_TRUE(Kcat({"-C", "-b", mc_->BootstrapServers(), "-t", topic, "-p", "0", "-o",
                      "beginning", "-e", "-q", "-X", "check.crcs=true", "-f", "%s\\n"},
                     "", &out, &err))
        << err;
    std::string want;
    for (const auto& v : values) want += v + "\n";
    EXPECT_EQ(out, want) << err;
  }
}

}  // namespace
}  // namespace zolvane::testing
