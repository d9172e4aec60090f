// Where offset loading starts a partition, against librdkafka's mock cluster of three brokers,
// compared with where kcat starts consuming for the same position: the start, the end, distances
// from either, exact offsets inside and outside the partition, and exact offsets with a leader
// epoch, which the mock cannot check by epoch.

#include <gtest/gtest.h>

#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/offset_loader.h"
#include "zolvane/pkg/zir/offset_loader_testutil.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/pkg/zir/topics.h"
#include "zolvane/testing/mock_cluster.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::zir {
namespace {

using testing::Kcat;
using testing::MockCluster;

constexpr int kRecords = 10;

class OffsetLoaderPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = MockCluster::Start(3);
    ASSERT_TRUE(started.ok()) << started.error().message();
    mc_ = std::move(*started);
    // The cluster's ListOffsets answers from v4 on carry four stray bytes after each partition;
    // v3 answers are well formed.
    ASSERT_FALSE(mc_->SetApiVersion(2, 0, 3));
    ASSERT_FALSE(mc_->CreateTopic("t", 3, 1));
    std::string input;
    for (int i = 0; i < kRecords; ++i) input += "v" + std::to_string(i) + "\n";
    std::string out, err;
    ASSERT_TRUE(
        Kcat({"-P", "-b", mc_->BootstrapServers(), "-t", "t", "-p", "1"}, input, &out, &err))
        << err;
  }
  void TearDown() override {
    if (cl_) testutil::run(cl_->Close());
  }

  // A client whose consumer session loads into a topic state built from the cluster's metadata.
  void start() {
    std::string first = mc_->BootstrapServers();
    first = first.substr(0, first.find(','));
    auto made = NewClient({SeedBrokers({first})});
    ASSERT_TRUE(made.ok()) << made.error().message();
    cl_ = *made;
    auto tps = testutil::loaderTopicStateFromMetadata(*cl_, "t");
    ASSERT_TRUE(tps.ok()) << tps.error().message();
    ASSERT_EQ((*tps)->load()->at("t")->load()->partitions.size(), 3u);
    s_ = testutil::currentLoaderSession(*cl_, *tps);
  }

  // Where a load of partition 1 puts its cursor (-1 when it never does).
  int64_t loaded(listOrEpochLoads::loadType typ, Offset o) {
    return testutil::loadAndWait(s_, "t", 1, typ, o).value_or(-1);
  }

  // The offset of the first record kcat consumes from partition 1 starting at spec, or, when it
  // consumes nothing, the partition's end.
  // kcat now and then never reports the end after resetting a start past it and runs into its
  // time limit; the answer is then asked again, up to three times.
  int64_t kcatStart(const std::string& spec) {
    std::string out, err;
    bool ran = false;
    for (int attempt = 0; attempt < 3 && !ran; ++attempt) {
      out.clear();
      err.clear();
      ran = Kcat({"-C", "-b", mc_->BootstrapServers(), "-t", "t", "-p", "1", "-o", spec, "-c", "1",
                  "-e", "-f", "%o\\n", "-X", "auto.offset.reset=end"},
                 "", &out, &err);
    }
    EXPECT_TRUE(ran) << spec << ": " << err;
    if (out.empty()) return kRecords;
    return std::stoll(out);
  }

  std::unique_ptr<MockCluster> mc_;
  std::shared_ptr<Client> cl_;
  std::shared_ptr<consumerSession> s_;
};

TEST_F(OffsetLoaderPeersTest, ListLoadsStartWhereKcatStarts) {
  start();
  struct startCase {
    Offset offset;
    std::string kcat;
  };
  const Offset o = NewOffset();
  const std::vector<startCase> cases = {
      {o.AtStart(), "beginning"},
      {o.AtEnd(), "end"},
      {o.AtEnd().Relative(-3), "-3"},
      {o.AtStart().Relative(4), "4"},
      {o.At(6), "6"},
      {o.At(kRecords), std::to_string(kRecords)},
      {o.At(50), "50"},  // past the end: kcat resets to the end, the load moves there
  };
  for (const startCase& c : cases) {
    EXPECT_EQ(loaded(listOrEpochLoads::loadTypeList, c.offset), kcatStart(c.kcat))
        << c.offset.String() << " against -o " << c.kcat;
  }
  // Distances past either end stay inside the partition.
  EXPECT_EQ(loaded(listOrEpochLoads::loadTypeList, o.AtEnd().Relative(-50)),
            kcatStart("beginning"));
  EXPECT_EQ(loaded(listOrEpochLoads::loadTypeList, o.AtStart().Relative(50)), kcatStart("end"));
}

// Without OffsetForLeaderEpoch at the brokers, an exact offset with an epoch starts where the
// exact offset alone would, instead of failing every second.
TEST_F(OffsetLoaderPeersTest, EpochLoadsWithoutEpochRequestsBecomeListLoads) {
  ASSERT_FALSE(mc_->SetApiVersion(23, -1, -1));
  start();
  EXPECT_EQ(loaded(listOrEpochLoads::loadTypeEpoch, NewOffset().At(6).WithEpoch(0)),
            kcatStart("6"));
  EXPECT_EQ(loaded(listOrEpochLoads::loadTypeEpoch, NewOffset().At(50).WithEpoch(0)),
            kcatStart("end"));
}

// Through a direct consumer: positions that need a lookup become loads of the assignment, and
// the first record polled is the one kcat consumes first.
TEST_F(OffsetLoaderPeersTest, DirectConsumerPollsFromWhereKcatStarts) {
  struct startCase {
    Offset offset;
    std::string kcat;
  };
  const Offset o = NewOffset();
  const std::vector<startCase> cases = {
      {o.AtStart(), "beginning"},
      {o.AtEnd().Relative(-3), "-3"},
      {o.AtStart().Relative(4), "4"},
      {o.At(6), "6"},
  };
  std::string first = mc_->BootstrapServers();
  first = first.substr(0, first.find(','));
  for (const startCase& c : cases) {
    auto parts = std::make_shared<PartitionOffsets>();
    (*parts)["t"][1] = c.offset;
    std::vector<Opt> opts = testutil::debugOpts();
    opts.push_back(SeedBrokers({first}));
    opts.push_back(ConsumePartitions(parts));
    opts.push_back(FetchMaxWait(std::chrono::milliseconds(100)));
    auto made = NewClient(opts);
    ASSERT_TRUE(made.ok()) << made.error().message();
    std::shared_ptr<Client> cl = *made;
    auto deadline = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(20));
    int64_t got = -1;
    while (got < 0 && !deadline.first.IsDone()) {
      Fetches fs = cl->PollRecordsBlocking(deadline.first, 1);
      for (const auto& r : fs.Records()) got = r->Offset;
    }
    deadline.second();
    EXPECT_EQ(got, kcatStart(c.kcat)) << c.offset.String() << " against -o " << c.kcat;
    EXPECT_FALSE(blockOn(cl->Close()));
  }
}

// An exact offset past the partition's end, named by the application without a group, starts at
// the end, where kcat starts for it, rather than at the reset offset (here the start).
TEST_F(OffsetLoaderPeersTest, DirectExactOffsetPastTheEndStartsAtTheEnd) {
  auto parts = std::make_shared<PartitionOffsets>();
  (*parts)["t"][1] = NewOffset().At(50);
  auto log = std::make_shared<testutil::recordingLogger>(LogLevelDebug);
  std::string first = mc_->BootstrapServers();
  first = first.substr(0, first.find(','));
  auto made = NewClient({SeedBrokers({first}), ConsumePartitions(parts), WithLogger(log),
                         ConsumeResetOffset(NewOffset().AtStart()),
                         FetchMaxWait(std::chrono::milliseconds(100))});
  ASSERT_TRUE(made.ok()) << made.error().message();
  cl_ = *made;
  // The position the load gave partition 1, from the loader's debug line.
  const std::string key = "\"t\":{\"1\":{\"Epoch\":-1,\"Offset\":";
  auto loadedAt = [&]() -> std::optional<int64_t> {
    for (const auto& l : log->lines()) {
      if (l.msg != "handled list results") continue;
      for (size_t i = 0; i + 1 < l.kv.size(); i += 2) {
        const auto* k = std::any_cast<const char*>(&l.kv[i]);
        const auto* v = std::any_cast<std::string>(&l.kv[i + 1]);
        if (k == nullptr || v == nullptr || std::string_view(*k) != "using") continue;
        size_t at = v->find(key);
        if (at != std::string::npos) return std::stoll(v->substr(at + key.size()));
      }
    }
    return std::nullopt;
  };
  ASSERT_TRUE(testutil::eventually([&] { return loadedAt().has_value(); }))
      << "the exact offset was not looked up";
  EXPECT_EQ(*loadedAt(), kcatStart("50"));

  // Records produced afterwards are consumed from there: nothing before them.
  std::string out, err;
  ASSERT_TRUE(
      Kcat({"-P", "-b", mc_->BootstrapServers(), "-t", "t", "-p", "1"}, "late\n", &out, &err))
      << err;
  auto deadline = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(20));
  std::vector<int64_t> got;
  while (got.empty() && !deadline.first.IsDone()) {
    Fetches fs = cl_->PollRecordsBlocking(deadline.first, 10);
    for (const auto& r : fs.Records()) got.push_back(r->Offset);
  }
  deadline.second();
  EXPECT_EQ(got, std::vector<int64_t>{kRecords});
}

}  // namespace
}  // namespace zolvane::zir
