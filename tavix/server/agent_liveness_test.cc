#include "tavix/server/agent_liveness.h"

#include <gtest/gtest.h>

#include <set>

#include "kafkaproto/generated/metadata_request.h"
#include "kafkaproto/generated/metadata_response.h"
#include "tavix/server/test_fixture.h"

namespace tavix::server {
namespace {

using namespace std::chrono_literals;

servicediscoverypb::Heartbeat HB(const std::string& id) {
  servicediscoverypb::Heartbeat hb;
  hb.set_id(id);
  return hb;
}

std::set<std::string> Ids(const std::vector<servicediscoverypb::Heartbeat>& live) {
  std::set<std::string> out;
  for (const auto& hb : live) out.insert(hb.id());
  return out;
}

// The liveness rules on a stepped clock: each step moves time, delivers beats, and names who is
// live afterwards.
TEST(AgentLivenessTest, DroppedAfterTheWindowBackOnTheNextBeatNeverWhileBeating) {
  vt::core::FakeClock clock;
  std::vector<std::string> log;
  AgentLiveness live(clock, 3s, [&](std::string_view line) { log.emplace_back(line); });
  struct Step {
    vt::core::Duration advance;
    std::vector<std::string> beats;
    std::set<std::string> want;
  } steps[] = {
      {0s, {"a", "b"}, {"a", "b"}},
      {1s, {"a"}, {"a", "b"}},
      {1s, {"a"}, {"a", "b"}},
      {1s, {"a"}, {"a", "b"}},          // b's last beat is exactly one window old
      {1ms, {}, {"a"}},                 // and now older: dropped
      {999ms, {"a", "b"}, {"a", "b"}},  // a beat brings b back at once
      {2s, {}, {"a", "b"}},
      {1001ms, {}, {}},  // both silent for more than the window
      {10s, {"a"}, {"a"}},
  };
  int i = 0;
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    for (const auto& id : s.beats) ASSERT_FALSE(live.Beat("vci_1", HB(id)));
    EXPECT_EQ(Ids(live.Live("vci_1")), s.want) << "step " << i;
    EXPECT_EQ(live.Held("vci_1"), s.want.size()) << "step " << i;  // the dropped are forgotten
    ++i;
  }
  // The operator's log tells of each coming and going.
  ASSERT_GE(log.size(), 4u);
  EXPECT_EQ(log[0], "agent a of vci_1 joined discovery and metadata");
  EXPECT_EQ(log[2], "agent b of vci_1 left discovery and metadata: no heartbeat for 3.001s");
  // An agent that beats every second is never dropped, however long it runs.
  for (int n = 0; n < 100; ++n) {
    clock.Advance(1s);
    ASSERT_FALSE(live.Beat("vci_1", HB("a")));
    ASSERT_EQ(Ids(live.Live("vci_1")), std::set<std::string>{"a"}) << n;
  }
  // Clusters do not see each other's agents; a beat must name its agent.
  EXPECT_TRUE(live.Live("vci_2").empty());
  EXPECT_TRUE(live.Beat("vci_1", HB("")));
}

TEST(AgentLivenessTest, ACapOnLiveAgentsPerCluster) {
  vt::core::FakeClock clock;
  AgentLiveness live(clock, 3s);
  for (size_t i = 0; i < AgentLiveness::kMaxAgentsPerCluster; ++i) {
    ASSERT_FALSE(live.Beat("vci_1", HB("agent-" + std::to_string(i))));
  }
  EXPECT_TRUE(live.Beat("vci_1", HB("one-too-many")));
  EXPECT_FALSE(live.Beat("vci_1", HB("agent-0")));  // known agents keep beating
  EXPECT_FALSE(live.Beat("vci_2", HB("one-too-many")));
  clock.Advance(4s);  // once they are gone, there is room again
  EXPECT_FALSE(live.Beat("vci_1", HB("one-too-many")));
}

// Heartbeats are held in memory until they lapse: a cluster's are bounded in bytes as well.
TEST(AgentLivenessTest, ACapOnTheBytesOfLiveAgentsPerCluster) {
  vt::core::FakeClock clock;
  AgentLiveness live(clock, 3s);
  auto big = [](const std::string& id, size_t bytes) {
    servicediscoverypb::Heartbeat hb = HB(id);
    hb.set_host(std::string(bytes, 'h'));
    return hb;
  };
  const size_t mib = size_t{1} << 20;
  const size_t fit = AgentLiveness::kMaxHeartbeatBytesPerCluster / mib;
  size_t accepted = 0;
  for (size_t i = 0; i < fit + 10; ++i) {
    if (!live.Beat("vci_1", big("agent-" + std::to_string(i), mib))) ++accepted;
  }
  EXPECT_LT(accepted, fit + 1);
  EXPECT_GE(accepted, fit - 1);
  EXPECT_EQ(live.Held("vci_1"), accepted);
  // A known agent may beat again within the bound, not past it.
  EXPECT_TRUE(live.Beat("vci_1", big("agent-0", 4 * mib)));
  EXPECT_FALSE(live.Beat("vci_1", HB("agent-0")));
  EXPECT_FALSE(live.Beat("vci_1", big("agent-1", mib)));
  EXPECT_FALSE(live.Beat("vci_2", big("agent-0", mib)));
  clock.Advance(4s);  // once they are gone, there is room again
  EXPECT_FALSE(live.Beat("vci_1", big("late", 4 * mib)));
}

using MetadataWhileDropping = testing::ControlPlaneTest;

// While agents drop out one window after their last beat, every Metadata answer names as
// partition leaders only brokers of its own broker list, and ends naming the one left.
TEST_F(MetadataWhileDropping, LeadersAreAlwaysAmongTheAnswersBrokers) {
  uint32_t sid = CreateStream("spread", 12);
  ASSERT_NE(sid, 0u);
  auto beat = [&](const std::string& id, int port) {
    agentpoolpb::AgentRequest r;
    r.set_request_type(agentpoolpb::HEARTBEAT_REQUEST);
    auto* hb = r.mutable_heartbeat()->mutable_heartbeat();
    hb->set_id(id);
    hb->set_host("127.0.0.1");
    auto* k = hb->add_services();
    k->set_protocol(servicediscoverypb::Heartbeat::KAFKA);
    k->set_port(static_cast<uint64_t>(port));
    ASSERT_TRUE(cp_->HandleAgent(vci_, r).ok());
  };
  kafkaproto::MetadataRequest md;
  md.Topics = std::nullopt;
  md.SetVersion(12);
  std::string body(1, '\0');
  ASSERT_FALSE(md.AppendTo(body));
  streampb::Request req;
  req.set_request_type(streampb::KAFKA_REQUEST);
  auto* kr = req.mutable_kafka();
  kr->mutable_agent()->set_id("survivor");
  kr->set_key(kafkaproto::MetadataRequest::kKey);
  kr->set_version(12);
  kr->set_encoded_request(body);
  kr->set_connection_local_address("127.0.0.1:9001");

  beat("survivor", 9001);
  beat("dies-first", 9002);
  beat("dies-later", 9003);
  std::set<size_t> broker_counts;
  for (int step = 0; step < 40; ++step) {
    clock_.Advance(250ms);
    if (step % 4 == 0) beat("survivor", 9001);
    if (step < 6) beat("dies-later", 9003);
    auto env = cp_->HandleStream(vci_, req);
    ASSERT_FALSE(env.has_error()) << env.error().message();
    kafkaproto::MetadataResponse resp;
    resp.SetVersion(12);
    ASSERT_FALSE(resp.ReadFrom(env.kafka().encoded_response()));
    std::set<int32_t> brokers;
    for (const auto& b : resp.Brokers) brokers.insert(b.NodeId);
    broker_counts.insert(brokers.size());
    ASSERT_EQ(resp.Topics.size(), 1u);
    for (const auto& p : resp.Topics[0].Partitions) {
      EXPECT_EQ(p.ErrorCode, 0);
      EXPECT_TRUE(brokers.count(p.LeaderId))
          << "step " << step << " partition " << p.PartitionIndex;
    }
  }
  // The answers went from three brokers through two to the survivor alone.
  EXPECT_EQ(broker_counts, (std::set<size_t>{1, 2, 3}));
}

}  // namespace
}  // namespace tavix::server
