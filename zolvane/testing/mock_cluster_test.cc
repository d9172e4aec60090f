/*
 * Checks the mock cluster from the outside, as clients see it. One test reads brokers, topics and
 * leaders through kcat and then measures shutdown; the other speaks the Kafka protocol to single
 * brokers, whose ports PortOf takes from the bootstrap list. The injections share one cluster and
 * run in sequence, so a queued error has to be used up before a later step sends the same kind of
 * request.
 */
#include "zolvane/testing/mock_cluster.h"

#include <gtest/gtest.h>

#include "kafkaproto/generated/api_versions_request.h"
#include "kafkaproto/generated/api_versions_response.h"
#include "kafkaproto/generated/find_coordinator_request.h"
#include "kafkaproto/generated/find_coordinator_response.h"
#include "tests/e2e/harness.h"
#include "zolvane/testing/peer_util.h"

namespace zolvane::testing {
namespace {

using namespace std::chrono_literals;
using vt::e2e::KafkaConn;

// Drops broker - 1 entries from the front, then reads the port after the last colon of the next
// one: for "h:5001,h:5002,h:5003" and broker 2 it returns 5002. This relies on the list being in
// node ID order from 1. A number past the end yields the last entry's port, because a missing
// comma leaves the text unchanged.
int PortOf(const std::string& bootstrap, int broker) {
  std::string rest = bootstrap;
  for (int i = 1; i < broker; ++i) rest = rest.substr(rest.find(',') + 1);
  rest = rest.substr(0, rest.find(','));
  return std::stoi(rest.substr(rest.rfind(':') + 1));
}

// kcat sees the cluster's three brokers and its topic, and a leader moved by the mock.
TEST(MockCluster, KcatSeesBrokersTopicsAndALeaderMove) {
  ASSERT_TRUE(kafkaproto::testing::ProgramExists("kcat")) << "kcat is required";
  // Counted before the cluster exists, as the baseline for the comparison after it is destroyed.
  const int threads_before = ThreadCount();
  auto start = std::chrono::steady_clock::now();
  {
    auto started = MockCluster::Start(3);
    ASSERT_TRUE(started.ok()) << started.error().message();
    MockCluster& mc = **started;
    ASSERT_FALSE(mc.CreateTopic("moves", 2, 3));
    std::string out, err;
    ASSERT_TRUE(
        Kcat({"-L", "-b", mc.BootstrapServers(), "-t", "moves", "-m", "10"}, "", &out, &err))
        << err;
    EXPECT_NE(out.find("3 brokers:"), std::string::npos) << out;
    for (int b = 1; b <= 3; ++b) {
      EXPECT_NE(out.find("broker " + std::to_string(b) +
                         " at 127.0.0.1:" + std::to_string(PortOf(mc.BootstrapServers(), b))),
                std::string::npos)
          << out;
    }
    EXPECT_NE(out.find("topic \"moves\" with 2 partitions:"), std::string::npos) << out;

    // Picks a leader that partition 0 does not have yet, so the second listing can only match if
    // the move happened: leader 1 or 2 moves to 3, leader 3 moves to 2.
    int32_t moved_to = out.find("partition 0, leader 3") == std::string::npos ? 3 : 2;
    ASSERT_FALSE(mc.SetPartitionLeader("moves", 0, moved_to));
    ASSERT_TRUE(
        Kcat({"-L", "-b", mc.BootstrapServers(), "-t", "moves", "-m", "10"}, "", &out, &err))
        << err;
    EXPECT_NE(out.find("partition 0, leader " + std::to_string(moved_to)), std::string::npos)
        << out;
    // A partition can be left without a leader.
    ASSERT_FALSE(mc.SetPartitionLeader("moves", 1, -1));
    ASSERT_TRUE(
        Kcat({"-L", "-b", mc.BootstrapServers(), "-t", "moves", "-m", "10"}, "", &out, &err))
        << err;
    EXPECT_NE(out.find("partition 1, leader -1"), std::string::npos) << out;
    // Restarted as the last statement of the block, so the time checked below covers the cluster's
    // destruction and not the kcat runs.
    start = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s) << "the cluster stops within a bound";
  EXPECT_EQ(ThreadCount(), threads_before) << "the cluster leaves no thread behind";
}

TEST(MockCluster, Injections) {
  auto started = MockCluster::Start(2);
  ASSERT_TRUE(started.ok());
  MockCluster& mc = **started;
  const int port1 = PortOf(mc.BootstrapServers(), 1);
  const int port2 = PortOf(mc.BootstrapServers(), 2);
  kafkaproto::ApiVersionsRequest av;
  av.SetVersion(2);

  ASSERT_FALSE(mc.SetApiVersion(3, 0, 4));
  // One error is queued for the request type that av sends, so the first call below takes it and
  // the second is answered normally.
  mc.PushRequestErrors(18, {35});
  {
    KafkaConn c(port1);
    auto refused = c.Call<kafkaproto::ApiVersionsResponse>(av);
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->ErrorCode, 35);
    auto listed = c.Call<kafkaproto::ApiVersionsResponse>(av);  // one error, then answers
    ASSERT_NE(listed, nullptr);
    EXPECT_EQ(listed->ErrorCode, 0);
    bool metadata_capped = false;
    // The cap set above must show up in the advertised list: key 3 with a maximum version of
    // exactly 4.
    for (const auto& k : listed->ApiKeys) metadata_capped |= k.ApiKey == 3 && k.MaxVersion == 4;
    EXPECT_TRUE(metadata_capped);
  }

  ASSERT_FALSE(mc.SetCoordinator("group", "g1", 2));
  {
    // Broker 1 is asked about a group placed on broker 2, so the answer has to come from the
    // injected coordinator and carry the other broker's port.
    KafkaConn c(port1);
    kafkaproto::FindCoordinatorRequest fc;
    fc.SetVersion(1);
    fc.Key = "g1";
    auto found = c.Call<kafkaproto::FindCoordinatorResponse>(fc);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->NodeId, 2);
    EXPECT_EQ(found->Port, port2);
  }

  ASSERT_FALSE(mc.SetBrokerDown(2));
  {
    KafkaConn c(port2);
    // Either outcome passes: the connection is refused, or it opens and is closed within 10 s. The
    // wait is only reached when connecting succeeded.
    EXPECT_TRUE(!c.ok() || c.ClosedWithin(10s)) << "a broker that is down takes no requests";
  }
  ASSERT_FALSE(mc.SetBrokerUp(2));
  {
    // Uses the port read at the start, so the broker must come back on the same one.
    KafkaConn c(port2);
    EXPECT_NE(c.Call<kafkaproto::ApiVersionsResponse>(av), nullptr);
  }
  // The pair is error 7 with a round-trip time of 0 ms, queued for broker 1 alone, which is why
  // the call goes to port1.
  EXPECT_FALSE(mc.PushBrokerRequestErrors(1, 18, {{7, 0}}));
  {
    KafkaConn c(port1);
    auto timed_out = c.Call<kafkaproto::ApiVersionsResponse>(av);
    ASSERT_NE(timed_out, nullptr);
    EXPECT_EQ(timed_out->ErrorCode, 7);
  }
  // For these two only acceptance by the library is checked, not their effect.
  EXPECT_FALSE(mc.SetBrokerRTT(1, 0));
  EXPECT_FALSE(mc.SetBrokerRack(1, "r1"));
  // One above the upper limit of 3, refused while the two-broker cluster is still running.
  EXPECT_FALSE(MockCluster::Start(4).ok());
}

}  // namespace
}  // namespace zolvane::testing
