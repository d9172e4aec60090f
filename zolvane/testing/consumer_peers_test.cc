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

// The most Fetch requests outstanding at once, over all brokers.
class fetchesInFlight final : public zir::HookBrokerWrite, public zir::HookBrokerRead {
 public:
  void OnBrokerWrite(const zir::BrokerMetadata&, int16_t key, int64_t, zir::Duration, zir::Duration,
                     const vt::core::Error&) override {
    if (key != 1) return;
    std::lock_guard lock(mu);
    most = std::max(most, ++now);
    total++;
  }
  void OnBrokerRead(const zir::BrokerMetadata&, int16_t key, int64_t, zir::Duration, zir::Duration,
                    const vt::core::Error&) override {
    if (key != 1) return;
    std::lock_guard lock(mu);
    now--;
  }
  std::mutex mu;
  int now = 0;
  int most = 0;
  int total = 0;
};

// Fetch requests by the node they went to.
class fetchesByNode final : public zir::HookBrokerWrite {
 public:
  void OnBrokerWrite(const zir::BrokerMetadata& b, int16_t key, int64_t, zir::Duration,
                     zir::Duration, const vt::core::Error&) override {
    if (key != 1) return;
    std::lock_guard lock(mu);
    order.push_back(b.NodeID);
  }
  std::vector<int32_t> sent() {
    std::lock_guard lock(mu);
    return order;
  }
  std::mutex mu;
  std::vector<int32_t> order;
};

const std::vector<std::string>& Codecs() {
  static const std::vector<std::string> codecs = {"none", "gzip", "snappy", "lz4", "zstd"};
  return codecs;
}

// One cluster for the suite, filled once: a topic of three partitions per codec.
class ConsumerPeers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto mc = MockCluster::Start(3);
    if (!mc.ok()) return;
    mc_ = std::move(*mc).release();
    // The cluster's ListOffsets answers from v4 on carry four stray bytes after each partition,
    // so that a second partition in one answer cannot be read; v3 answers are well formed.
    if (mc_->SetApiVersion(2, 0, 3)) ADD_FAILURE() << "capping ListOffsets failed";
  }
  static void TearDownTestSuite() {
    delete mc_;
    mc_ = nullptr;
    filled_ = false;
  }
  void SetUp() override {
    ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
    ASSERT_NE(mc_, nullptr) << "the mock cluster did not start";
    if (!filled_) {
      for (const std::string& codec : Codecs()) Fill("direct-" + codec, codec);
      filled_ = true;
    }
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
  // A client of the cluster, with the test's options.
  static std::shared_ptr<zir::Client> NewConsumer(std::vector<zir::Opt> more) {
    std::string seeds = mc_->BootstrapServers();
    std::vector<zir::Opt> opts = zir::testutil::debugOpts();
    opts.push_back(zir::SeedBrokers({seeds.substr(0, seeds.find(','))}));
    opts.push_back(zir::FetchMaxWait(std::chrono::milliseconds(100)));
    opts.insert(opts.end(), more.begin(), more.end());
    auto made = zir::NewClient(opts);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : nullptr;
  }
  // Every record was returned once: nothing more arrives.
  static void ExpectNoMore(zir::Client& cl) {
    auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), std::chrono::milliseconds(300));
    EXPECT_EQ(cl.PollRecordsBlocking(ctx, 0).NumRecords(), 0);
    cancel();
  }
  // The client returns exactly these dumps and nothing more; then it closes.
  static void ReadsExactly(zir::Client& cl, const Dumps& want) {
    Dumps got = PollDumps(cl, Lines(want));
    for (const auto& [tp, dump] : want) {
      EXPECT_EQ(got[tp], dump) << tp.first << " partition " << tp.second;
    }
    ExpectNoMore(cl);
    zir::blockOn(cl.Close());
  }
  // kcat's dumps of every partition from the start.
  Dumps WantAll() {
    Dumps want;
    for (const std::string& codec : Codecs()) {
      for (int32_t p = 0; p < 3; ++p) {
        want[{"direct-" + codec, p}] = KcatDump("direct-" + codec, p, "beginning");
      }
    }
    return want;
  }
  static int64_t Lines(const Dumps& d) {
    int64_t n = 0;
    for (const auto& [tp, dump] : d) n += std::count(dump.begin(), dump.end(), '\n');
    return n;
  }

  static MockCluster* mc_;
  static bool filled_;
};

MockCluster* ConsumerPeers::mc_ = nullptr;
bool ConsumerPeers::filled_ = false;

TEST_F(ConsumerPeers, ExplicitPartitionsFromOffsetZeroReadAsKcatReadsThem) {
  auto parts = std::make_shared<zir::PartitionOffsets>();
  for (const std::string& codec : Codecs()) {
    for (int32_t p = 0; p < 3; ++p) (*parts)["direct-" + codec][p] = zir::NewOffset().At(0);
  }
  const Dumps want = WantAll();
  ASSERT_EQ(Lines(want), static_cast<int64_t>(Codecs().size()) * 3 * 90);
  std::shared_ptr<zir::Client> cl = NewConsumer({zir::ConsumePartitions(parts)});
  ASSERT_TRUE(cl);
  ReadsExactly(*cl, want);
}

// One client for every topic: each broker's ListOffsets request names several topics.
TEST_F(ConsumerPeers, WholeTopicsFromTheStartReadAsKcatReadsThem) {
  const Dumps all = WantAll();
  std::vector<std::string> topics;
  Dumps want;
  for (const std::string& codec : Codecs()) {
    topics.push_back("direct-" + codec);
    for (int32_t p = 0; p < 3; ++p) want[{topics.back(), p}] = all.at({topics.back(), p});
  }
  std::shared_ptr<zir::Client> cl = NewConsumer(
      {zir::ConsumeTopics(topics), zir::ConsumeResetOffset(zir::NewOffset().AtStart())});
  ASSERT_TRUE(cl);
  ReadsExactly(*cl, want);
}

// Polled records point into the fetched (or decompressed) buffers they share: held past many
// later polls and fetches and past the client's close, they still read as kcat reads them (a
// record outliving its buffer is a use after free under the address sanitizer).
TEST_F(ConsumerPeers, RecordsHeldPastLaterPollsFetchesAndCloseStayIntact) {
  const Dumps want = WantAll();
  std::vector<std::string> topics;
  for (const std::string& codec : Codecs()) topics.push_back("direct-" + codec);
  std::shared_ptr<zir::Client> cl =
      NewConsumer({zir::ConsumeTopics(topics), zir::ConsumeResetOffset(zir::NewOffset().AtStart()),
                   zir::FetchMaxPartitionBytes(512)});
  ASSERT_TRUE(cl);
  std::vector<std::shared_ptr<zir::Record>> held;
  int polls = 0;
  auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(30));
  while (static_cast<int64_t>(held.size()) < Lines(want) && !ctx.IsDone()) {
    zir::Fetches fs = cl->PollRecordsBlocking(ctx, 5);
    for (const auto& r : fs.Records()) held.push_back(r);
    polls++;
  }
  cancel();
  zir::blockOn(cl->Close());
  cl.reset();
  EXPECT_GT(polls, 10);
  Dumps got;
  for (const auto& r : held) got[{r->Topic, r->Partition}] += KcatDumpLine(*r);
  for (const auto& [tp, dump] : want) {
    EXPECT_EQ(got[tp], dump) << tp.first << " partition " << tp.second;
  }
}

// Start positions that must be looked up begin where kcat -o begins.
TEST_F(ConsumerPeers, LookedUpStartsBeginWhereKcatBegins) {
  struct startCase {
    zir::Offset offset;
    std::string kcat;
  };
  const zir::Offset o = zir::NewOffset();
  const std::vector<startCase> cases = {
      {o.AtEnd().Relative(-5), "-5"},
      {o.AtStart().Relative(4), "4"},
      {o.At(80), "80"},
  };
  for (const startCase& c : cases) {
    SCOPED_TRACE(c.kcat);
    const std::string topic = "direct-lz4";
    const std::string want = KcatDump(topic, 1, c.kcat);
    auto parts = std::make_shared<zir::PartitionOffsets>();
    (*parts)[topic][1] = c.offset;
    std::shared_ptr<zir::Client> cl = NewConsumer({zir::ConsumePartitions(parts)});
    ASSERT_TRUE(cl);
    Dumps got = PollDumps(*cl, std::count(want.begin(), want.end(), '\n'));
    EXPECT_EQ(got[std::make_pair(topic, 1)], want);
    ExpectNoMore(*cl);
    zir::blockOn(cl->Close());
  }
}

// With one fetch allowed, the three brokers' sources take turns: a second fetch is never sent
// while one is outstanding, and the whole data set still arrives once.
TEST_F(ConsumerPeers, OneConcurrentFetchOverThreeBrokers) {
  auto parts = std::make_shared<zir::PartitionOffsets>();
  for (int32_t p = 0; p < 3; ++p) (*parts)["direct-zstd"][p] = zir::NewOffset().At(0);
  Dumps want;
  for (int32_t p = 0; p < 3; ++p)
    want[{"direct-zstd", p}] = KcatDump("direct-zstd", p, "beginning");
  auto inFlight = std::make_shared<fetchesInFlight>();
  std::shared_ptr<zir::Client> cl =
      NewConsumer({zir::ConsumePartitions(parts), zir::MaxConcurrentFetches(1),
                   zir::FetchMaxPartitionBytes(512), zir::WithHooks({inFlight})});
  ASSERT_TRUE(cl);
  Dumps got = PollDumps(*cl, Lines(want));
  EXPECT_EQ(got, want);
  zir::blockOn(cl->Close());
  std::lock_guard lock(inFlight->mu);
  EXPECT_EQ(inFlight->most, 1);
  EXPECT_GT(inFlight->total, 3) << "small partition limits need several fetches";
}

// Pausing a topic drops what is buffered for it; after resuming it is fetched again, without a
// gap or a duplicate.
TEST_F(ConsumerPeers, PauseDropsBufferedDataThatResumingFetchesAgain) {
  const std::string topic = "direct-gzip";
  auto parts = std::make_shared<zir::PartitionOffsets>();
  (*parts)[topic][0] = zir::NewOffset().At(0);
  const std::string want = KcatDump(topic, 0, "beginning");
  std::shared_ptr<zir::Client> cl = NewConsumer({zir::ConsumePartitions(parts)});
  ASSERT_TRUE(cl);
  ASSERT_TRUE(zir::testutil::eventually([&] { return cl->BufferedFetchRecords() > 0; }));
  cl->PauseFetchTopics({topic});
  EXPECT_EQ(cl->PollRecordsBlocking(std::nullopt, 0).NumRecords(), 0);
  EXPECT_EQ(cl->BufferedFetchRecords(), 0);
  cl->ResumeFetchTopics({topic});
  Dumps got = PollDumps(*cl, std::count(want.begin(), want.end(), '\n'));
  EXPECT_EQ(got[std::make_pair(topic, 0)], want);
  ExpectNoMore(*cl);
  zir::blockOn(cl->Close());
}

// Leadership moves and a broker going down while a partition is read part by part: every
// record arrives once, in order.
TEST_F(ConsumerPeers, LeaderMovesCauseNoGapOrDuplicate) {
  const std::string topic = "direct-snappy";
  auto parts = std::make_shared<zir::PartitionOffsets>();
  (*parts)[topic][2] = zir::NewOffset().At(0);
  const std::string want = KcatDump(topic, 2, "beginning");
  const int64_t lines = std::count(want.begin(), want.end(), '\n');
  std::shared_ptr<zir::Client> cl =
      NewConsumer({zir::ConsumePartitions(parts), zir::FetchMaxPartitionBytes(256),
                   zir::MetadataMinAge(std::chrono::milliseconds(100))});
  ASSERT_TRUE(cl);
  std::string got;
  int64_t n = 0;
  auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(60));
  int step = 0;
  while (n < lines && !ctx.IsDone()) {
    zir::Fetches fs = cl->PollRecordsBlocking(ctx, 0);
    for (const auto& r : fs.Records()) {
      got += KcatDumpLine(*r);
      n++;
    }
    // Move the leader after the first records, then take its new broker down and up again.
    if (n > 0 && step == 0) {
      ASSERT_FALSE(
          mc_->SetPartitionLeader(topic, 2, 1 + (cl->PartitionLeader(topic, 2).leader % 3)));
      step++;
    } else if (n > lines / 3 && step == 1) {
      int32_t leader = cl->PartitionLeader(topic, 2).leader;
      ASSERT_FALSE(mc_->SetPartitionLeader(topic, 2, 1 + (leader % 3)));
      ASSERT_FALSE(mc_->SetBrokerDown(leader));
      ASSERT_FALSE(mc_->SetBrokerUp(leader));
      step++;
    }
  }
  cancel();
  EXPECT_EQ(step, 2);
  EXPECT_EQ(got, want);
  ExpectNoMore(*cl);
  zir::blockOn(cl->Close());
}

// With a follower named for the partition, the leader's Fetch v11 answers point at it as the
// preferred read replica: the consumer moves the partition to the follower's source, which
// serves the rest, and the records are exactly kcat's.
TEST_F(ConsumerPeers, APreferredReadReplicaServesTheFetches) {
  const std::string topic = "follow";
  ASSERT_FALSE(mc_->CreateTopic(topic, 1, 3));
  ASSERT_FALSE(mc_->SetPartitionLeader(topic, 0, 1));
  Produce(topic, 0, "lz4", {}, "a\nb\nc\n");
  ASSERT_FALSE(mc_->SetPartitionFollower(topic, 0, 2));
  ASSERT_FALSE(mc_->SetBrokerRack(2, "r2"));
  Produce(topic, 0, "lz4", {}, "d\ne\nf\n");
  const std::string want = KcatDump(topic, 0, "beginning");
  auto parts = std::make_shared<zir::PartitionOffsets>();
  (*parts)[topic][0] = zir::NewOffset().At(0);
  auto byNode = std::make_shared<fetchesByNode>();
  std::shared_ptr<zir::Client> cl =
      NewConsumer({zir::ConsumePartitions(parts), zir::Rack("r2"), zir::WithHooks({byNode}),
                   zir::FetchMaxPartitionBytes(64)});
  ASSERT_TRUE(cl);
  Dumps got = PollDumps(*cl, Lines({{{topic, 0}, want}}));
  EXPECT_EQ(got[std::make_pair(topic, 0)], want);
  ExpectNoMore(*cl);
  std::vector<int32_t> sent = byNode->sent();  // before closing sends its session-ending fetches
  zir::blockOn(cl->Close());
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), 1) << "the first fetch goes to the leader";
  auto firstAtFollower = std::find(sent.begin(), sent.end(), 2);
  ASSERT_NE(firstAtFollower, sent.end()) << "no fetch reached the follower";
  EXPECT_EQ(std::count(firstAtFollower, sent.end(), 1), 0)
      << "fetches went back to the leader after the move";
}

// Repositioning and removing a partition while it is read: SetOffsets restarts it at the given
// offset, dropping what was buffered; after removal nothing of it arrives, and adding it again
// starts it from the new offset.
TEST_F(ConsumerPeers, SetOffsetsRemoveAndAddAgain) {
  const std::string topic = "direct-none";
  auto parts = std::make_shared<zir::PartitionOffsets>();
  (*parts)[topic][0] = zir::NewOffset().At(0);
  std::shared_ptr<zir::Client> cl =
      NewConsumer({zir::ConsumePartitions(parts), zir::FetchMaxPartitionBytes(256)});
  ASSERT_TRUE(cl);
  auto firstOffset = [&] {
    auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(20));
    int64_t first = -1;
    while (first < 0 && !ctx.IsDone()) {
      zir::Fetches fs = cl->PollRecordsBlocking(ctx, 1);
      if (fs.NumRecords() > 0) first = fs.Records()[0]->Offset;
    }
    cancel();
    return first;
  };
  EXPECT_EQ(firstOffset(), 0);
  zir::blockOn(cl->SetOffsets({{topic, {{0, zir::EpochOffset{-1, 40}}}}}));
  EXPECT_EQ(firstOffset(), 40) << "buffered records after offset 0 were dropped";

  std::map<std::string, std::vector<int32_t>> remove = {{topic, {0}}, {"other", {}}};
  zir::blockOn(cl->RemoveConsumePartitions(remove));
  EXPECT_EQ(remove.count("other"), 0u);
  EXPECT_EQ(cl->BufferedFetchRecords(), 0);
  ExpectNoMore(*cl);

  zir::PartitionOffsets again;
  again[topic][0] = zir::NewOffset().At(70);
  cl->AddConsumePartitions(again);
  EXPECT_EQ(firstOffset(), 70);
  zir::blockOn(cl->Close());
}

}  // namespace
}  // namespace zolvane::testing
