// A direct consumer reading from librdkafka's mock cluster of three brokers through
// PollRecords, against what kcat itself reads back: records kcat produced with every codec,
// with absent, empty and present keys and with headers.

#include <gtest/gtest.h>

#include <map>

#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/testing/mock_cluster.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using Dumps = std::map<std::pair<std::string, int32_t>, std::string>;

class ConsumerPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
    auto mc = MockCluster::Start(3);
    ASSERT_TRUE(mc.ok()) << mc.error().message();
    mc_ = std::move(*mc);
  }
  void Produce(const std::string& topic, int32_t partition, const std::string& codec,
               const std::vector<std::string>& extra, const std::string& input) {
    std::vector<std::string> args = {
        "-P",  "-b", mc_->BootstrapServers(), "-t", topic, "-p", std::to_string(partition), "-z",
        codec, "-X", "linger.ms=50"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string out, err;
    ASSERT_TRUE(Kcat(args, input, &out, &err)) << err;
  }
  std::string KcatDump(const std::string& topic, int32_t partition, const std::string& from) {
    std::string out, err;
    EXPECT_TRUE(
        Kcat({"-C", "-b", mc_->BootstrapServers(), "-t", topic, "-p", std::to_string(partition),
              "-o", from, "-e", "-q", "-Z", "-f", "%o|%k|%s|%h|%T\\n"},
             "", &out, &err))
        << err;
    return out;
  }
  // Writes three partitions of the topic in the codec: plain values, keys absent, empty and
  // present, and headers; each partition differs in its values.
  void Fill(const std::string& topic, const std::string& codec) {
    ASSERT_FALSE(mc_->CreateTopic(topic, 3, 1));
    for (int32_t p = 0; p < 3; ++p) {
      std::string plain, keyed;
      for (int i = 0; i < 30; i++) {
        plain += "p" + std::to_string(p) + "-value-" + std::to_string(i) + std::string(i % 7, 'x') +
                 "\n";
        keyed += (i % 3 == 0 ? std::string() : "key-" + std::to_string(i)) + ":keyed-" +
                 std::to_string(i) + "\n";
      }
      Produce(topic, p, codec, {}, plain);
      Produce(topic, p, codec, {"-K", ":"}, keyed);
      Produce(topic, p, codec, {"-H", "h1=one", "-H", "h2="}, plain);
    }
  }
  // Polls until `records` records arrived or 30 s passed; the dumps by partition.
  static Dumps PollDumps(zir::Client& cl, int64_t records) {
    Dumps got;
    int64_t n = 0;
    auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(30));
    while (n < records && !ctx.IsDone()) {
      zir::Fetches fs = cl.PollRecordsBlocking(ctx, 0);
      for (const auto& e : fs.Errors()) {
        if (!ctx.IsDone())
          ADD_FAILURE() << e.Topic << " " << e.Partition << ": " << e.Err.message();
      }
      for (const auto& r : fs.Records()) {
        got[{r->Topic, r->Partition}] += KcatDumpLine(*r);
        n++;
      }
    }
    cancel();
    EXPECT_EQ(n, records);
    return got;
  }
  std::unique_ptr<MockCluster> mc_;
};

TEST_F(ConsumerPeers, ExplicitPartitionsFromOffsetZeroReadAsKcatReadsThem) {
  const std::vector<std::string> codecs = {"none", "gzip", "snappy", "lz4", "zstd"};
  auto parts = std::make_shared<zir::PartitionOffsets>();
  Dumps want;
  for (const std::string& codec : codecs) {
    const std::string topic = "direct-" + codec;
    Fill(topic, codec);
    for (int32_t p = 0; p < 3; ++p) {
      (*parts)[topic][p] = zir::NewOffset().At(0);
      want[{topic, p}] = KcatDump(topic, p, "beginning");
      ASSERT_EQ(std::count(want[{topic, p}].begin(), want[{topic, p}].end(), '\n'), 90);
    }
  }
  std::string seeds = mc_->BootstrapServers();
  std::vector<zir::Opt> opts = zir::testutil::debugOpts();
  opts.push_back(zir::SeedBrokers({seeds.substr(0, seeds.find(','))}));
  opts.push_back(zir::ConsumePartitions(parts));
  opts.push_back(zir::FetchMaxWait(std::chrono::milliseconds(100)));
  auto made = zir::NewClient(opts);
  ASSERT_TRUE(made.ok()) << made.error().message();
  std::shared_ptr<zir::Client> cl = *made;
  Dumps got = PollDumps(*cl, static_cast<int64_t>(codecs.size()) * 3 * 90);
  for (const auto& [tp, dump] : want) {
    EXPECT_EQ(got[tp], dump) << tp.first << " partition " << tp.second;
  }
  // Nothing more arrives: every record was returned once.
  auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), std::chrono::milliseconds(300));
  EXPECT_EQ(cl->PollRecordsBlocking(ctx, 0).NumRecords(), 0);
  cancel();
  zir::blockOn(cl->Close());
}

}  // namespace
}  // namespace zolvane::testing
