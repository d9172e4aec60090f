// Group commits against librdkafka's mock cluster, read back by librdkafka itself: what zolvane
// commits is where a librdkafka member of the same group would start.

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "pkg/core/executor.h"
#include "zolvane/pkg/kerr/kerr.h"
#include "zolvane/pkg/zir/client.h"
#include "zolvane/pkg/zir/client_testutil.h"
#include "zolvane/pkg/zir/consumer.h"
#include "zolvane/pkg/zir/fetches.h"
#include "zolvane/pkg/zir/group.h"
#include "zolvane/pkg/zir/options.h"
#include "zolvane/pkg/zir/topics.h"
#include "zolvane/testing/mock_cluster.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using zir::Client;
using zir::EpochOffsets;
using zir::Record;

// The offsets group committed for partitions 0 to n-1 of topic, as a librdkafka consumer of the
// group reads them (an OffsetFetch of its own); -1001 where nothing is committed.
std::vector<int64_t> committedByLibrdkafka(const std::string& bootstrap, const std::string& group,
                                           const std::string& topic, int n) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof(err));
  rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof(err));
  std::unique_ptr<rd_kafka_t, decltype(&rd_kafka_destroy)> rk(
      rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err)), rd_kafka_destroy);
  EXPECT_TRUE(rk) << err;
  if (!rk) return {};
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(n);
  for (int p = 0; p < n; ++p) rd_kafka_topic_partition_list_add(parts, topic.c_str(), p);
  rd_kafka_resp_err_t e = rd_kafka_committed(rk.get(), parts, 20000);
  EXPECT_EQ(e, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(e);
  std::vector<int64_t> out;
  for (int i = 0; i < parts->cnt; ++i) out.push_back(parts->elems[i].offset);
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_consumer_close(rk.get());
  return out;
}

// Commits offsets[p] for partition p of topic as a librdkafka consumer of group that has not
// joined it.
void commitByLibrdkafka(const std::string& bootstrap, const std::string& group,
                        const std::string& topic, const std::vector<int64_t>& offsets) {
  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof(err));
  rd_kafka_conf_set(conf, "group.id", group.c_str(), err, sizeof(err));
  std::unique_ptr<rd_kafka_t, decltype(&rd_kafka_destroy)> rk(
      rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof(err)), rd_kafka_destroy);
  ASSERT_TRUE(rk) << err;
  rd_kafka_topic_partition_list_t* parts = rd_kafka_topic_partition_list_new(1);
  for (size_t p = 0; p < offsets.size(); ++p) {
    rd_kafka_topic_partition_list_add(parts, topic.c_str(), static_cast<int32_t>(p))->offset =
        offsets[p];
  }
  rd_kafka_resp_err_t e = rd_kafka_commit(rk.get(), parts, 0);
  EXPECT_EQ(e, RD_KAFKA_RESP_ERR_NO_ERROR) << rd_kafka_err2str(e);
  rd_kafka_topic_partition_list_destroy(parts);
  rd_kafka_consumer_close(rk.get());
}

std::shared_ptr<Record> rec(int32_t partition, int64_t offset, int32_t epoch) {
  auto r = std::make_shared<Record>();
  r->Topic = "t";
  r->Partition = partition;
  r->Offset = offset;
  r->LeaderEpoch = epoch;
  return r;
}

class GroupPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto mc = MockCluster::Start(3);
    ASSERT_TRUE(mc.ok()) << mc.error().message();
    mc_ = std::move(*mc);
    ASSERT_FALSE(mc_->CreateTopic("t", 3, 1));
    ASSERT_FALSE(mc_->SetCoordinator("group", "g", 2));
  }
  std::shared_ptr<Client> client(std::vector<zir::Opt> extra) {
    std::vector<zir::Opt> opts = {zir::SeedBrokers(SeedList(mc_->BootstrapServers())),
                                  zir::ConsumerGroup("g")};
    for (auto& o : extra) opts.push_back(std::move(o));
    for (auto& o : zir::testutil::debugOpts()) opts.push_back(std::move(o));
    auto made = zir::NewClient(opts);
    EXPECT_TRUE(made.ok()) << made.error().message();
    return made.ok() ? *made : nullptr;
  }
  std::unique_ptr<MockCluster> mc_;
};

TEST_F(GroupPeersTest, LibrdkafkaReadsWhatCommitRecordsAndMarkedCommitsStored) {
  std::shared_ptr<Client> cl = client({zir::AutoCommitMarks()});
  ASSERT_TRUE(cl);
  std::vector<std::shared_ptr<Record>> recs = {rec(0, 41, 0), rec(0, 7, 0), rec(1, 3, 0)};
  vt::core::Error err = vt::core::RunSync(cl->CommitRecords(vt::core::Context(), recs));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(committedByLibrdkafka(mc_->BootstrapServers(), "g", "t", 3),
            (std::vector<int64_t>{42, 4, -1001}));

  // Records of a producer that writes leader epoch -1, marked and then committed.
  std::vector<std::shared_ptr<Record>> marked = {rec(2, 11, -1), rec(2, 12, -1)};
  cl->MarkCommitRecords(marked);
  err = vt::core::RunSync(cl->CommitMarkedOffsets(vt::core::Context()));
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(committedByLibrdkafka(mc_->BootstrapServers(), "g", "t", 3),
            (std::vector<int64_t>{42, 4, 13}));
  vt::core::RunSync(cl->Close());
}

TEST_F(GroupPeersTest, ACoordinatorErrorForEveryPartitionIsReturned) {
  std::shared_ptr<Client> cl = client({});
  ASSERT_TRUE(cl);
  // GROUP_AUTHORIZATION_FAILED (30) is final: the client's routing does not retry it.
  mc_->PushRequestErrors(8, {30});
  std::vector<std::shared_ptr<Record>> recs = {rec(0, 5, 0)};
  vt::core::Error err = vt::core::RunSync(cl->CommitRecords(vt::core::Context(), recs));
  const kerr::Error* kerr = kerr::As(err);
  ASSERT_TRUE(kerr != nullptr) << err.message();
  EXPECT_EQ(kerr->Code, 30);
  EXPECT_EQ(committedByLibrdkafka(mc_->BootstrapServers(), "g", "t", 1),
            (std::vector<int64_t>{-1001}));
  vt::core::RunSync(cl->Close());
}

TEST_F(GroupPeersTest, ZolvaneStartsWhereLibrdkafkaCommitted) {
  commitByLibrdkafka(mc_->BootstrapServers(), "g", "t", {17, 0});
  std::shared_ptr<Client> cl = client({});
  ASSERT_TRUE(cl);
  auto tps = std::make_shared<zir::topicsPartitions>();
  tps->storeTopics({"t"});
  vt::core::Result<zir::PartitionOffsets> got = vt::core::RunSync(
      cl->groupMemberOrNull()->loadCommittedOffsets(vt::core::Context(), {{"t", {0, 1, 2}}}, tps));
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->at("t").at(0).at, 17);
  EXPECT_EQ(got->at("t").at(1).at, 0);
  EXPECT_EQ(got->at("t").at(2), zir::NewOffset().AtStart());  // nothing committed: the reset
  vt::core::RunSync(cl->Close());
}

// Polls until n records of topic t arrived, each poll asking for no more than are still wanted,
// or 60 s passed; their offsets by partition, in poll order.
std::map<int32_t, std::vector<int64_t>> pollExactly(Client& cl, int n) {
  std::map<int32_t, std::vector<int64_t>> got;
  auto [ctx, cancel] = vt::core::WithTimeout(vt::core::Context(), std::chrono::seconds(60));
  for (int have = 0; have < n && !ctx.IsDone();) {
    zir::Fetches fs = cl.PollRecordsBlocking(ctx, n - have);
    for (const auto& e : fs.Errors()) {
      if (!ctx.IsDone()) ADD_FAILURE() << e.Topic << " " << e.Partition << ": " << e.Err.message();
    }
    for (const auto& r : fs.Records()) {
      got[r->Partition].push_back(r->Offset);
      have++;
    }
  }
  cancel();
  return got;
}

// Through joining, polling, committing and closing only: what a member polled and committed is
// where the group's next member starts. An explicit commit stores everything polled; the default
// revoke at close stores what the polls before the last one returned (the last poll's records
// may be unprocessed), never records the member fetched but did not hand out.
TEST_F(GroupPeersTest, TheNextMemberStartsAfterWhatThePolledMemberCommitted) {
  std::string input;
  for (int i = 0; i < 10; ++i) input += "v" + std::to_string(i) + "\n";
  std::string out, err;
  ASSERT_TRUE(Kcat({"-P", "-b", mc_->BootstrapServers(), "-t", "t", "-p", "0"}, input, &out, &err))
      << err;
  using offsets = std::map<int32_t, std::vector<int64_t>>;
  const std::vector<zir::Opt> member = {zir::ConsumeTopics({"t"}),
                                        zir::ConsumeResetOffset(zir::NewOffset().AtStart()),
                                        zir::FetchMaxWait(std::chrono::milliseconds(100)),
                                        // The mock coordinator waits a session, less a second,
                                        // for the member that left before it answers a new join.
                                        zir::SessionTimeout(std::chrono::seconds(6)),
                                        zir::HeartbeatInterval(std::chrono::milliseconds(300))};

  std::shared_ptr<Client> a = client(member);
  ASSERT_TRUE(a);
  EXPECT_EQ(pollExactly(*a, 4), (offsets{{0, {0, 1, 2, 3}}}));
  vt::core::Error cerr = vt::core::RunSync(a->CommitUncommittedOffsets(vt::core::Context()));
  ASSERT_FALSE(cerr) << cerr.message();
  EXPECT_EQ(committedByLibrdkafka(mc_->BootstrapServers(), "g", "t", 3),
            (std::vector<int64_t>{4, -1001, -1001}));
  EXPECT_EQ(pollExactly(*a, 3), (offsets{{0, {4, 5, 6}}}));
  EXPECT_EQ(pollExactly(*a, 1), (offsets{{0, {7}}}));
  ASSERT_FALSE(a->CloseBlocking());
  EXPECT_EQ(committedByLibrdkafka(mc_->BootstrapServers(), "g", "t", 3),
            (std::vector<int64_t>{7, -1001, -1001}));

  std::shared_ptr<Client> b = client(member);
  ASSERT_TRUE(b);
  EXPECT_EQ(pollExactly(*b, 3), (offsets{{0, {7, 8, 9}}}));
  ASSERT_FALSE(b->CloseBlocking());
}

}  // namespace
}  // namespace zolvane::testing
