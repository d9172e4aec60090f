// Fetched partitions decoded by zolvane against what kcat itself reads back: records kcat
// produced into the mock cluster with every codec, with absent, empty and present keys and with
// headers, must decode to exactly kcat's own dump of the partition. The mock takes only record
// batches, so the older message sets (magic 0 and 1) go through FakeBroker instead: kcat, made
// to speak to a 0.9.0 or 0.10.0 broker, writes them there and zolvane's consumer reads them
// back; zolvane writes them and kcat reads them back.

#include <gtest/gtest.h>

#include <chrono>

#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/fetch_request.h"
#include "kafkaproto/generated/fetch_response.h"
#include "kafkaproto/record_batch.h"
#include "pkg/compression/compression.h"
#include "pkg/core/context.h"
#include "tests/e2e/harness.h"
#include "zolvane/pkg/kversion/kversion.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/fetch_decode.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/fake_broker.h"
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

std::string CodecName(uint8_t codec) {
  return codec == 0 ? "none" : std::string(vt::compression::Type(codec).String());
}

// The request versions of a release, as a broker of that release serves them.
kversion::Versions ReleaseVersions(const std::string& release) {
  const std::vector<std::string>& names = kversion::ReleaseNames();
  size_t i = std::find(names.begin(), names.end(), "v" + release) - names.begin();
  EXPECT_LT(i, names.size()) << release;
  return kversion::ReleaseView(std::min(i, names.size() - 1), kversion::zkBroker);
}

// Makes FakeBroker's ApiVersions answer that of a broker of the release. kcat told that its
// broker runs 0.10.0 or later asks for versions, even with version requests off.
void ActAsRelease(FakeBroker& fb, const std::string& release) {
  const kversion::Versions vs = ReleaseVersions(release);
  fb.Handle(18, [vs](int32_t, const kafkaproto::DecodedRequest&) {
    auto resp = std::make_unique<kafkaproto::ApiVersionsResponse>();
    vs.EachMaxKeyVersion([&](int16_t key, int16_t max) {
      kafkaproto::ApiVersionsResponse::ApiVersion v;
      v.ApiKey = key;
      v.MinVersion = 0;
      v.MaxVersion = max;
      resp->ApiKeys.push_back(v);
    });
    return resp;
  });
}

// kcat's arguments for a broker of an old release: no version requests, the release's request
// versions and message format (0.9.0: magic 0; 0.10.0: magic 1 with timestamps).
std::vector<std::string> OldBroker(const FakeBroker& fb, const std::string& release) {
  return {"-b", fb.BootstrapServers(),
          "-X", "api.version.request=false",
          "-X", "broker.version.fallback=" + release};
}

// kcat's dump of partition 0 of t in the format, read as a client of that release.
std::string KcatOldDump(const FakeBroker& fb, const std::string& release,
                        const std::string& format = "%o|%k|%s|%h|%T\\n") {
  std::vector<std::string> args = OldBroker(fb, release);
  for (const char* a : {"-C", "-t", "t", "-p", "0", "-o", "beginning", "-e", "-q", "-Z", "-X",
                        "fetch.wait.max.ms=50", "-f"}) {
    args.push_back(a);
  }
  args.push_back(format);
  std::string out, err;
  EXPECT_TRUE(Kcat(args, "", &out, &err)) << err;
  return out;
}

// What a direct consumer of partition 0 of t returns from offset 0, as kcat would print it.
// Records whose key is present and empty (kcat prints those as NULL too) count in *emptyKeys.
std::string ConsumerDump(const FakeBroker& fb, int64_t records, std::vector<zir::Opt> more,
                         int* emptyKeys) {
  auto parts = std::make_shared<zir::PartitionOffsets>();
  (*parts)["t"][0] = zir::NewOffset().At(0);
  std::vector<zir::Opt> opts = zir::testutil::debugOpts();
  opts.push_back(zir::SeedBrokers({fb.Address(1)}));
  opts.push_back(zir::FetchMaxWait(std::chrono::milliseconds(50)));
  opts.push_back(zir::ConsumePartitions(parts));
  opts.insert(opts.end(), more.begin(), more.end());
  auto made = zir::NewClient(opts);
  EXPECT_TRUE(made.ok()) << made.error().message();
  if (!made.ok()) return "";
  std::shared_ptr<zir::Client> cl = *made;
  std::string dump;
  int64_t n = 0;
  auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(30));
  while (n < records && !ctx.IsDone()) {
    zir::Fetches fs = cl->PollRecordsBlocking(ctx, 0);
    if (!fs.Errors().empty() && !ctx.IsDone()) {
      const auto& e = fs.Errors().front();
      ADD_FAILURE() << e.Topic << " " << e.Partition << ": " << e.Err.message();
      break;
    }
    for (const auto& r : fs.Records()) {
      dump += KcatDumpLine(*r);
      *emptyKeys += r->Key && r->Key->empty();
      n++;
    }
  }
  cancel();
  zir::blockOn(cl->Close());
  return dump;
}

// Message sets kcat wrote, read by the consumer through FakeBroker's fetches: every record as
// kcat was given it, at the offsets the broker assigned, as kcat itself reads them back. Three
// runs of kcat make three wrappers when compressed; inside the later ones, the inner offsets of
// magic 1 start again at 0 and only renumbering from the wrapper's offset puts them right.
TEST(MessageSetPeers, KcatMessageSetsReadByTheConsumer) {
  ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
  struct tc {
    const char* release;
    const char* codec;
    std::vector<zir::Opt> consumer;  // varies the fetches: versions, byte limits
  };
  kversion::Versions fetchV2 = kversion::Stable();
  fetchV2.SetMaxKeyVersion(1, 2);
  std::vector<tc> cases;
  for (const char* release : {"0.9.0", "0.10.0"}) {
    for (const char* codec : {"none", "gzip", "snappy", "lz4"})
      cases.push_back({release, codec, {}});
  }
  cases.push_back({"0.10.0", "gzip", {zir::MaxVersions(fetchV2)}});
  cases.push_back({"0.9.0", "snappy", {zir::FetchMaxPartitionBytes(300)}});
  cases.push_back({"0.10.0", "lz4", {zir::FetchMaxPartitionBytes(300)}});
  for (const tc& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " " + c.codec);
    FakeBroker fb(1, {{"t", {1}}});
    fb.KeepProduced();
    ActAsRelease(fb, c.release);
    std::string plain, keyed, sparse;
    std::string want;  // offset|key|value of each record given to kcat
    int64_t offset = 0;
    for (int i = 0; i < 30; i++) {
      plain += "value-" + std::to_string(i) + std::string(i % 7, 'x') + "\n";
      want += std::to_string(offset++) + "|NULL|value-" + std::to_string(i) +
              std::string(i % 7, 'x') + "\n";
    }
    for (int i = 0; i < 30; i++) {
      std::string key = i % 3 == 0 ? std::string() : "key-" + std::to_string(i);
      keyed += key + ":keyed-" + std::to_string(i) + "\n";
      want += std::to_string(offset++) + "|" + (key.empty() ? "NULL" : key) + "|keyed-" +
              std::to_string(i) + "\n";
    }
    for (int i = 0; i < 30; i++) {
      const bool null = i % 4 == 0;  // -Z sends an empty line as a null value
      sparse += "k" + std::to_string(i) + ":" + (null ? "" : "s" + std::to_string(i)) + "\n";
      want += std::to_string(offset++) + "|k" + std::to_string(i) + "|" +
              (null ? "NULL" : "s" + std::to_string(i)) + "\n";
    }
    for (const auto& [input, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {plain, {}}, {keyed, {"-K", ":"}}, {sparse, {"-K", ":", "-Z"}}}) {
      std::vector<std::string> args = {"-P", "-t",    "t",  "-p",           "0",
                                       "-z", c.codec, "-X", "linger.ms=100"};
      std::vector<std::string> old = OldBroker(fb, c.release);
      args.insert(args.end(), old.begin(), old.end());
      args.insert(args.end(), extra.begin(), extra.end());
      std::string out, err;
      ASSERT_TRUE(Kcat(args, input, &out, &err)) << err;
    }

    // Stored as the release writes them: the magic, the codec, wrappers when compressed.
    const std::vector<StoredEntry> stored = fb.Stored("t", 0);
    ASSERT_FALSE(stored.empty());
    const bool compressed = std::string(c.codec) != "none";
    for (const StoredEntry& e : stored) {
      EXPECT_EQ(e.magic, std::string(c.release) == "0.9.0" ? 0 : 1);
      EXPECT_EQ(CodecName(e.codec), c.codec);
    }
    if (compressed) {
      EXPECT_LE(stored.size(), 9u);
      EXPECT_GT(stored.back().first_offset, 0);
    } else {
      EXPECT_EQ(stored.size(), 90u);
    }

    const std::string dump = KcatOldDump(fb, c.release);
    std::string fields;  // offset|key|value of kcat's dump
    for (size_t at = 0; at < dump.size();) {
      size_t end = dump.find('\n', at);
      std::string line = dump.substr(at, end - at);
      size_t third = line.find('|', line.find('|', line.find('|') + 1) + 1);
      fields += line.substr(0, third) + "\n";
      at = end + 1;
    }
    EXPECT_EQ(fields, want);
    int emptyKeys = 0;
    EXPECT_EQ(ConsumerDump(fb, 90, c.consumer, &emptyKeys), dump);
    EXPECT_EQ(emptyKeys, 10);
    EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
  }
}

// Message sets zolvane wrote to brokers of old releases (their request versions through
// MaxVersions: Produce v0, v1 and v2), read back by kcat as a client of the release: each record
// at the offset its promise reported, keys and values absent, empty or present, the timestamp
// where the format has one (magic 1), in every codec the format takes.
TEST(MessageSetPeers, ZolvaneMessageSetsReadByKcat) {
  ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
  struct tc {
    const char* release;  // of the broker zolvane writes to
    const char* reader;   // the release kcat takes its broker for
    zir::CompressionCodec codec;
  };
  std::vector<tc> cases;
  for (const char* release : {"0.8.2", "0.9.0", "0.10.0"}) {
    const char* reader = std::string(release) == "0.10.0" ? "0.10.0" : "0.9.0";
    for (zir::CompressionCodec codec : {zir::NoCompression(), zir::GzipCompression(),
                                        zir::SnappyCompression(), zir::Lz4Compression()}) {
      cases.push_back({release, reader, codec});
    }
  }
  for (const tc& c : cases) {
    const std::string codec = CodecName(static_cast<uint8_t>(c.codec.codec));
    SCOPED_TRACE(std::string(c.release) + " " + codec);
    FakeBroker fb(1, {{"t", {1}}});
    fb.KeepProduced();
    if (std::string(c.reader) == "0.10.0") ActAsRelease(fb, c.reader);
    std::vector<zir::Opt> opts = zir::testutil::debugOpts();
    opts.push_back(zir::SeedBrokers({fb.Address(1)}));
    opts.push_back(zir::MaxVersions(ReleaseVersions(c.release)));
    opts.push_back(zir::DisableIdempotentWrite());
    opts.push_back(zir::ProducerBatchCompression({c.codec}));
    // The records go in one batch: a batch that compression would not shrink (one short record
    // sent alone before the others were buffered) is written uncompressed.
    opts.push_back(zir::ProducerLinger(std::chrono::milliseconds(200)));
    auto made = zir::NewClient(opts);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<zir::Client> cl = *made;

    std::vector<std::shared_ptr<zir::Record>> recs;
    for (int i = 0; i < 40; i++) {
      auto r = std::make_shared<zir::Record>();
      r->Topic = "t";
      r->Partition = 0;
      if (i % 4 == 1) r->Key = "";
      if (i % 4 >= 2) r->Key = "key-" + std::to_string(i);
      if (i % 5 == 1) r->Value = "";
      if (i % 5 >= 2) r->Value = "value-" + std::to_string(i) + std::string(i % 9, 'v');
      r->Timestamp = vt::core::WallTime(std::chrono::milliseconds(1'700'000'000'000 + 7 * i));
      recs.push_back(r);
    }
    zir::ProduceResults res = cl->ProduceSyncBlocking(vt::core::Context(), recs);
    ASSERT_EQ(res.size(), recs.size());
    ASSERT_FALSE(res.FirstErr()) << res.FirstErr().message();
    zir::blockOn(cl->Close());

    // kcat prints an empty key or value as NULL too, and a missing timestamp as 0; the lengths
    // (-1 when absent) tell them apart.
    const bool magic1 = std::string(c.release) == "0.10.0";
    std::string want;
    for (size_t i = 0; i < recs.size(); i++) {
      const zir::Record& r = *recs[i];
      want += std::to_string(r.Offset) + "|" + std::string(r.Key && !r.Key->empty() ? *r.Key : "NULL") + "|" +
              std::string(r.Value && !r.Value->empty() ? *r.Value : "NULL") + "|" +
              (magic1 ? std::to_string(1'700'000'000'000 + 7 * i) : "0") + "|" +
              (r.Key ? std::to_string(r.Key->size()) : "-1") + "|" +
              (r.Value ? std::to_string(r.Value->size()) : "-1") + "\n";
    }
    EXPECT_EQ(KcatOldDump(fb, c.reader, "%o|%k|%s|%T|%K|%S\\n"), want);

    const std::vector<StoredEntry> stored = fb.Stored("t", 0);
    ASSERT_FALSE(stored.empty());
    for (const StoredEntry& e : stored) {
      EXPECT_EQ(e.magic, magic1 ? 1 : 0);
      EXPECT_EQ(CodecName(e.codec), codec);
    }
    EXPECT_TRUE(fb.Failures().empty()) << fb.Failures().front();
  }
}

}  // namespace
}  // namespace zolvane::testing
