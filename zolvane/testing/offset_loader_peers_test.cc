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
  int64_t kcatStart(const std::string& spec) {
    std::string out, err;
    EXPECT_TRUE(Kcat({"-C", "-b", mc_->BootstrapServers(), "-t", "t", "-p", "1", "-o", spec, "-c",
                      "1", "-e", "-f", "%o\\n", "-X", "auto.offset.reset=end"},
                     "", &out, &err))
        << spec << ": " << err;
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

}  // namespace
}  // namespace zolvane::zir
