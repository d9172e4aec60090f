// Fetched partitions decoded by zolvane against what kcat itself reads back: records kcat
// produced into the mock cluster with every codec, with absent, empty and present keys and with
// headers, must decode to exactly kcat's own dump of the partition.

#include <gtest/gtest.h>

#include <chrono>

#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/record_batch.h"
#include "tests/e2e/harness.h"
#include "zolvane/pkg/zir/fetch_decode.h"
#include "zolvane/testing/mock_cluster.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using vt::e2e::KafkaConn;

// The records of partition 0 whose key is present and empty, counted by the codec library's
// own batch decoder.
int EmptyKeysOnTheWire(int port, const std::string& topic) {
  KafkaConn c(port);
  int n = 0, total = 0;
  kafkaproto::RecordStorage storage;
  for (int64_t next = 0, fetches = 0; total < 120 && fetches < 200; fetches++) {
    kafkaproto::FetchRequest req;
    req.SetVersion(11);
    req.MaxWaitMs = 100;
    req.MaxBytes = 10 << 20;
    kafkaproto::FetchRequest::FetchTopic t;
    t.Topic = topic;
    kafkaproto::FetchRequest::FetchPartition p;
    p.FetchOffset = next;
    p.PartitionMaxBytes = 10 << 20;
    t.Partitions.push_back(p);
    req.Topics.push_back(t);
    auto resp = c.Call<kafkaproto::FetchResponse>(req);
    if (!resp) return -1;
    const auto& part = resp->Responses.at(0).Partitions.at(0);
    auto batches = kafkaproto::ParseRecordBatches(part.Records->view(), true);
    if (!batches.ok()) return -1;
    for (const auto& b : *batches) {
      auto records = kafkaproto::DecodeRecords(b, storage);
      if (!records.ok()) return -1;
      for (const auto& r : *records) {
        n += r.key && r.key->empty();
        total++;
      }
      next = b.base_offset + b.last_offset_delta + 1;
    }
  }
  EXPECT_EQ(total, 120);
  return n;
}

// Fetches partition 0 from `offset` until the high watermark and decodes it.
std::string FetchAndDump(int port, const std::string& topic, int64_t offset, size_t maxBytes) {
  auto decomp = zir::decompressor::newDecompressor();
  zir::partitionDecoder d;
  d.topic = topic;
  d.decomp = decomp.get();
  zir::cursorOffset o;
  o.offset = offset;
  o.hwm = offset + 1;
  std::string dump;
  KafkaConn c(port);
  for (int fetches = 0; fetches < 100 && o.offset < o.hwm; fetches++) {
    kafkaproto::FetchRequest req;
    req.SetVersion(11);
    req.MaxWaitMs = 100;
    req.MinBytes = 1;
    req.MaxBytes = static_cast<int32_t>(maxBytes);
    kafkaproto::FetchRequest::FetchTopic t;
    t.Topic = topic;
    kafkaproto::FetchRequest::FetchPartition p;
    p.Partition = 0;
    p.FetchOffset = o.offset;
    p.PartitionMaxBytes = static_cast<int32_t>(maxBytes);
    t.Partitions.push_back(p);
    req.Topics.push_back(t);
    auto resp = c.Call<kafkaproto::FetchResponse>(req);
    if (!resp) {
      ADD_FAILURE() << "no fetch response";
      break;
    }
    zir::decodeBudget budget;
    zir::FetchPartition fp =
        zir::processRespPartition(o, d, resp->Responses.at(0).Partitions.at(0), budget);
    EXPECT_FALSE(fp.Err) << fp.Err.message();
    for (const auto& r : fp.Records) dump += KcatDumpLine(*r);
  }
  return dump;
}

class FetchDecodePeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
    auto mc = MockCluster::Start(1);
    ASSERT_TRUE(mc.ok()) << mc.error().message();
    mc_ = std::move(*mc);
  }
  void Produce(const std::string& topic, const std::string& codec,
               const std::vector<std::string>& extra, const std::string& input) {
    std::vector<std::string> args = {
        "-P",  "-b", mc_->BootstrapServers(), "-t", topic, "-p", "0", "-z",
        codec, "-X", "linger.ms=50"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out, err;
    ASSERT_TRUE(Kcat(args, input, &out, &err)) << err;
  }
  std::string KcatDump(const std::string& topic, const std::string& from) {
    std::string out, err;
    EXPECT_TRUE(Kcat({"-C", "-b", mc_->BootstrapServers(), "-t", topic, "-p", "0", "-o", from, "-e",
                      "-q", "-Z", "-f", "%o|%k|%s|%h|%T\\n"},
                     "", &out, &err))
        << err;
    return out;
  }
  std::unique_ptr<MockCluster> mc_;
};

TEST_F(FetchDecodePeers, KcatRecordsDecodeAsKcatReadsThem) {
  for (const char* codec : {"none", "gzip", "snappy", "lz4", "zstd"}) {
    SCOPED_TRACE(codec);
    const std::string topic = std::string("decode-") + codec;
    ASSERT_FALSE(mc_->CreateTopic(topic, 1, 1));
    std::string plain, keyed;
    for (int i = 0; i < 40; i++) {
      plain += "value-" + std::to_string(i) + std::string(i % 7, 'x') + "\n";
      keyed += (i % 3 == 0 ? std::string() : "key-" + std::to_string(i)) + ":keyed-" +
               std::to_string(i) + "\n";
    }
    Produce(topic, codec, {}, plain);
    Produce(topic, codec, {"-K", ":"}, keyed);
    Produce(topic, codec, {"-H", "h1=one", "-H", "h2="}, plain);

    // kcat prints a present empty key as NULL too, so for the comparison an empty key is
    // written as kcat writes it; that the keys are present and empty on the wire is checked
    // through the batch decoder of the codec library.
    const std::string want = KcatDump(topic, "beginning");
    EXPECT_EQ(EmptyKeysOnTheWire(FirstPort(mc_->BootstrapServers()), topic), 14);
    ASSERT_EQ(std::count(want.begin(), want.end(), '\n'), 120);
    const int port = FirstPort(mc_->BootstrapServers());
    EXPECT_EQ(FetchAndDump(port, topic, 0, 10 << 20), want);
    // Small fetches cut batches at the byte limit; the cut batch is fetched again.
    EXPECT_EQ(FetchAndDump(port, topic, 0, 700), want);
    EXPECT_EQ(FetchAndDump(port, topic, 57, 10 << 20), KcatDump(topic, "57"));
  }
}

}  // namespace
}  // namespace zolvane::testing
